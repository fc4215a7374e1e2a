#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "StatusCode.h"

class File;
namespace Value {
class Map;
}

namespace ResponseActions {

class ResponseActionTransaction;

constexpr uint64_t kMaxStateFileBytes = uint64_t{1} << 30;
constexpr size_t kMaxActionIdBytes = 253;

// An action id names a directory: empty, ".", "..", one holding "/" or NUL, or longer than
// 253 bytes would leave or break the type directory.
bool IsSafeActionId(const std::string& actionId);

// "<state directory><type>", created (one level) when missing; ExternalFailure, logged with
// the system error, when it cannot be.
StatusCode MakeTypeDirectory(const std::string& type, std::string& path);

// Makes typeDirectory/actionId, or typeDirectory/actionId-1 when that exists. InvalidInput for
// an unsafe id (nothing made); ExternalFailure when both exist or a creation fails.
StatusCode MakeTransactionDirectory(const std::string& type, const std::string& typeDirectory,
                                    const std::string& actionId, bool withParents,
                                    std::string& path);

// A new file of a transaction folder (0600), never an existing name or a link.
StatusCode CreateTransactionFile(const std::string& path, File& file);

// Writes state.json.1 in the transaction's directory, syncs it, renames it over state.json
// and syncs the directory, so a crash leaves the old or the new state, never none.
// IoError when the copy cannot be written.
StatusCode SaveState(const ResponseActionTransaction& transaction);

// Reads and parses directory/state.json of at most limit bytes.
StatusCode LoadStateFile(const std::string& directory, Value::Map& map,
                         uint64_t limit = kMaxStateFileBytes);

// Removes the directory with its content; a failure is logged.
void RemoveTransactionDirectory(const std::string& directory);

// One pass over a type directory at a worker's start: every subdirectory is handed to load
// with its parsed state.json; one that cannot be read or that load refuses is logged and
// removed without a response. Other entries are logged and left alone.
using TransactionLoader = std::function<StatusCode(const std::string& directory, const Value::Map& map)>;
StatusCode ResumeTypeDirectory(const std::string& type, const TransactionLoader& load);

}  // namespace ResponseActions

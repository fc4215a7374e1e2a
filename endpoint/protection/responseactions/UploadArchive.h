#pragma once

#include <cstdint>
#include <string>

#include "StatusCode.h"

namespace Value {
class Map;
}

// What get-file and execute tell the file API and the platform about the zip they send.
namespace ResponseActions {

// The upload description from src to file (with its hash): the map is emptied first.
StatusCode WriteArchiveDescription(const std::string& actionId, uint32_t zipSize,
                                   const std::string& zipSha256, Value::Map& map);

// The size and SHA-256 (lower-case hex) of a packed archive; ExternalFailure when its size
// cannot be read or does not fit 32 bits.
StatusCode ReadArchiveFacts(const std::string& zip, uint32_t& size, std::string& sha256);

}  // namespace ResponseActions

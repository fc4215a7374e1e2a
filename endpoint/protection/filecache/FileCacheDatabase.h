#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "SQLiteStorage.h"
#include "YaraMatch.h"

struct VersionInfoEntry {
  int32_t language = 0;
  int32_t code_page = 0;
  std::wstring key;
  std::wstring value;
};

struct SignatureEntry {
  int32_t id = 0;
  uint32_t status = 0;
  std::wstring subject_name;
};

struct SectionHashEntry {
  std::string name;
  std::string md5;
  std::string sha256;
};

// One FILE row as read back, every column validated.
struct FileRow {
  std::string path;
  std::string modified_ts;
  std::string md5, sha1, sha256, imp_hash;
  std::wstring orig_file_name;
  std::vector<VersionInfoEntry> version_info;
  std::optional<bool> is_dotnet;
  std::vector<SectionHashEntry> section_hashes, dotnet_stream_hashes;
  bool embedded_signature = false, catalog_signature = false;
  std::string sha1_authentihash, sha2_authentihash;
  std::string catalog_file_path;
  std::string catalog_modified_ts;
  std::vector<SignatureEntry> signatures;
  // CHANGED_TS: the change time of the version the row holds; empty in rows of older agents.
  std::string changed_ts;
};

// The verdict columns of one FILE row.
struct VerdictRow {
  std::string path;
  std::string modified_ts;
  bool production_known_benign = false, production_user_blocklist_was_on = false,
       production_result_is_valid = false;
  std::string production_artifacts_hash;
  bool diagnostic_known_benign = false, diagnostic_result_is_valid = false;
  std::string diagnostic_artifacts_hash;
};

// cache.db: the storage class with the FILE row accounting.
class Database : public SQLiteStorage {
 public:
  static constexpr int64_t kSchemaVersion = 10;
  static constexpr uint64_t kFileRowLimit = 100000;

  explicit Database(SimpleSqlConfig config) : SQLiteStorage(std::move(config)) {}

  // Every table of cache.db, in creation order.
  static const std::vector<const char*>& SchemaStatements();

  // Makes the path's row belong to this version: a row of another modification or change
  // time is replaced by a bare row. An empty change time is stored as none.
  StatusCode TouchFileRow(const std::string& path, const std::string& modifiedTs,
                          const std::string& changedTs);
  // The statement selects the columns of kFileRowColumns; rows before a malformed one stay.
  StatusCode QueryFileRows(std::vector<FileRow>& out, const char* statement,
                           std::initializer_list<SqlArg> args);
  StatusCode QueryVerdictRows(std::vector<VerdictRow>& out, const char* statement,
                              std::initializer_list<SqlArg> args);
  // True unless the file still has the row's modification and change time. Through descriptor
  // when it is 0 or more.
  static bool IsRowStale(const std::string& path, const std::string& storedModified,
                         const std::string& storedChanged, int descriptor = -1);
  // Adds CHANGED_TS to a FILE table made by an older agent; its rows stay stale.
  StatusCode AddChangedColumn();

  static const char* const kFileRowColumns;

  // The YARA result cache. The lookup hook of the scanner: 0 puts the stored result of the
  // key in out, -8 when none is stored (out untouched), -243 once the component stopped.
  static StatusCode SelectYaraResult(const std::string& hash, const std::string& identifier,
                                     const std::string& version, YaraMatches& out);
  StatusCode DecodeYaraResults(YaraMatches& out, const std::string& hash,
                               const std::string& identifier, const std::string& version);
  // Replaces the key's row; the oldest rows beyond 10000 are trimmed.
  StatusCode StoreYaraResult(const std::string& hash, const std::string& identifier,
                             const std::string& version, const YaraMatches& matches);

  std::atomic<uint64_t> fileRowCount{0};
  uint64_t fileRowLimit = kFileRowLimit;
};

// MODIFIED_TS: "YYYY-MM-DD HH:MM:SS.nnnnnnnnnZ" in UTC.
StatusCode FormatModifiedTs(const FileInfo::Time& modified, std::string& out);
// CHANGED_TS in the same form, for a version taken (observed) late enough after its change that
// no later change can repeat its change time (FileSystem::ChangeSettled). For one taken too soon
// the text is empty: its row is stored without a change time and never taken for a version.
StatusCode FormatChangedTs(const FileInfo::Time& changed, const FileInfo::Time& observed,
                           std::string& out);

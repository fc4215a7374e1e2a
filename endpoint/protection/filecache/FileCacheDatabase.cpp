#include "FileCacheDatabase.h"

#include <cstdlib>
#include <ctime>
#include <iterator>

#include "PlatformTime.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

const std::vector<int32_t> kFileRowTypes = {
    SqlText, SqlText, SqlText, SqlText, SqlText, SqlText, SqlText, SqlText, SqlInt, SqlText,
    SqlText, SqlInt,  SqlInt,  SqlText, SqlText, SqlText, SqlText, SqlText, SqlText};

// The "values" array of a JSON column, one entry per element. Lenient columns read a missing or
// unreadable array, or an empty text, as no entries.
template <class Entry, class ReadOne>
StatusCode ReadJsonEntries(const std::string& text, bool lenient, std::vector<Entry>& out,
                           ReadOne readOne) {
  if (text.empty()) {
    if (lenient) return StatusCode::Success;
    NV_RETURN_TRACED(StatusCode::InvalidInput);
  }
  Value::Map document;
  StatusCode status = document.ParseJson(text, false);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  size_t count = 0;
  status = document.GetVectorSize("values", count);
  if (status != StatusCode::Success) {
    if (lenient || status == StatusCode::NotFound) return StatusCode::Success;
    NV_RETURN_TRACED(status);
  }
  for (size_t index = 0; index < count; ++index) {
    Value::Map element;
    status = document.GetMapFromArray("values", index, element);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    Entry entry;
    status = readOne(element, entry);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    out.push_back(std::move(entry));
  }
  return StatusCode::Success;
}

StatusCode ReadVersionEntry(const Value::Map& element, VersionInfoEntry& entry) {
  StatusCode status = element.GetS32("language", entry.language);
  if (status == StatusCode::Success) status = element.GetS32("code_page", entry.code_page);
  if (status == StatusCode::Success) status = element.GetWideString("key", entry.key);
  if (status == StatusCode::Success) status = element.GetWideString("value", entry.value);
  return status;
}

StatusCode ReadSignatureEntry(const Value::Map& element, SignatureEntry& entry) {
  StatusCode status = element.GetS32("id", entry.id);
  if (status == StatusCode::Success) status = element.GetU32("status", entry.status);
  if (status == StatusCode::Success) status = element.GetWideString("subject_name", entry.subject_name);
  return status;
}

StatusCode ReadSectionEntry(const Value::Map& element, SectionHashEntry& entry) {
  StatusCode status = element.GetString("name", entry.name);
  if (status == StatusCode::Success) status = element.GetString("md5", entry.md5);
  if (status == StatusCode::Success) status = element.GetString("sha256", entry.sha256);
  return status;
}

StatusCode ReadFileRow(SqlRow& columns, FileRow& row) {
  std::string pe, sections, streams, signatures, dropped;
  StatusCode status = StatusCode::Success;
  std::string* const leadingTexts[] = {&row.path, &row.modified_ts, &row.md5, &row.sha1,
                                       &row.sha256, &row.imp_hash, &dropped, &pe};
  for (size_t i = 0; i < std::size(leadingTexts); ++i) {
    status = columns[i]->MoveToString(*leadingTexts[i]);
    if (status != StatusCode::Success) return status;
  }
  uint32_t dotnet = 0;
  status = columns[8]->GetUInt32(dotnet);
  if (status != StatusCode::Success) return status;
  if (dotnet == 1) row.is_dotnet = true;
  if (dotnet == 2) row.is_dotnet = false;
  if (row.is_dotnet.value_or(false)) {
    if ((status = columns[9]->MoveToString(sections)) != StatusCode::Success) return status;
    if ((status = columns[10]->MoveToString(streams)) != StatusCode::Success) return status;
  }
  if ((status = columns[11]->GetBool(row.embedded_signature)) != StatusCode::Success) return status;
  if ((status = columns[12]->GetBool(row.catalog_signature)) != StatusCode::Success) return status;
  std::string* const trailingTexts[] = {&row.sha1_authentihash, &row.sha2_authentihash, &dropped,
                                        &row.catalog_modified_ts, &signatures, &row.changed_ts};
  for (size_t i = 0; i < std::size(trailingTexts); ++i) {
    status = columns[13 + i]->MoveToString(*trailingTexts[i]);
    if (status != StatusCode::Success) return status;
  }
  status = ReadJsonEntries(pe, false, row.version_info, &ReadVersionEntry);
  if (status != StatusCode::Success) return status;
  status = ReadJsonEntries(signatures, false, row.signatures, &ReadSignatureEntry);
  if (status != StatusCode::Success) return status;
  if (row.is_dotnet.value_or(false)) {
    status = ReadJsonEntries(sections, true, row.section_hashes, &ReadSectionEntry);
    if (status != StatusCode::Success) return status;
    status = ReadJsonEntries(streams, true, row.dotnet_stream_hashes, &ReadSectionEntry);
  }
  return status;
}

StatusCode ChangedRows(Database& db, int32_t& changes) {
  SqlRows rows;
  const StatusCode status = db.QueryBound({SqlInt}, rows, "select changes()", {});
  if (status != StatusCode::Success) return status;
  if (rows.size() != 1) NV_RETURN_TRACED(StatusCode::NotFound);
  return rows[0][0]->GetInt32(changes);
}

}  // namespace

const char* const Database::kFileRowColumns =
    "PATH, MODIFIED_TS, MD5_HASH, SHA1_HASH, SHA2_HASH, IMP_HASH, ORIG_FILE_NAME, PEVERINFO_JS, "
    "IS_DOTNET, SECTION_HASHES, DOTNET_STREAM_HASHES, EMBEDDED_SIGNATURE, CATALOG_SIGNATURE, "
    "SHA1_AUTHENTIHASH, SHA2_AUTHENTIHASH, CATALOG_FILE_PATH, CATALOG_MODIFIED_TS, SIGNATURES_JS, "
    "CHANGED_TS";

const std::vector<const char*>& Database::SchemaStatements() {
  static const std::vector<const char*> statements = {
      "CREATE TABLE IF NOT EXISTS FILE (PATH VARCHAR(2048) UNIQUE NOT NULL, MODIFIED_TS "
      "VARCHAR(255) NOT NULL, PRODUCTION_ARTIFACTS_HASH VARCHAR(255), PRODUCTION_RESULT_IS_VALID "
      "INTEGER, PRODUCTION_KNOWN_BENIGN INTEGER, PRODUCTION_USER_BLOCKLIST_WAS_ON INTEGER, "
      "DIAGNOSTIC_ARTIFACTS_HASH VARCHAR(255), DIAGNOSTIC_RESULT_IS_VALID INTEGER, "
      "DIAGNOSTIC_KNOWN_BENIGN INTEGER, FILESCORE_TS TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
      "MD5_HASH VARCHAR(255), SHA1_HASH VARCHAR(255), SHA2_HASH VARCHAR(255), IMP_HASH "
      "VARCHAR(255), ORIG_FILE_NAME VARCHAR(2048), PEVERINFO_JS VARCHAR(16384), IS_DOTNET "
      "INTEGER, SECTION_HASHES VARCHAR(16384), DOTNET_STREAM_HASHES VARCHAR(16384), "
      "EMBEDDED_SIGNATURE INTEGER, CATALOG_SIGNATURE INTEGER, SHA1_AUTHENTIHASH VARCHAR(255), "
      "SHA2_AUTHENTIHASH VARCHAR(255), CATALOG_FILE_PATH VARCHAR(2048), CATALOG_MODIFIED_TS "
      "VARCHAR(255), SIGNATURES_JS VARCHAR(16384), CHANGED_TS VARCHAR(255) ); ",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_filepath ON FILE(PATH);",
      "CREATE TABLE IF NOT EXISTS FEATURES (ROW_CREATED DATETIME DEFAULT CURRENT_TIMESTAMP, PATH "
      "VARCHAR(2048) UNIQUE NOT NULL, MODIFIED_TS VARCHAR(255) NOT NULL, FEATURESET_HASH "
      "VARCHAR(255) NOT NULL, FEATURE_VECTOR BLOB NOT NULL ); ",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_featurepath ON FEATURES(PATH);",
      "CREATE INDEX IF NOT EXISTS idx_featuretimestamp ON FEATURES(ROW_CREATED);",
      "CREATE TRIGGER IF NOT EXISTS trim_features_table AFTER INSERT ON FEATURES WHEN(SELECT "
      "COUNT(*) FROM FEATURES) > 10000 BEGIN DELETE FROM FEATURES WHERE PATH IN (SELECT PATH FROM "
      "FEATURES ORDER BY ROW_CREATED ASC LIMIT 1); END;",
      "\n    CREATE TABLE IF NOT EXISTS YARA (\n        IDX INTEGER PRIMARY KEY ASC,\n        "
      "ROW_CREATED DATETIME DEFAULT CURRENT_TIMESTAMP,\n        IDENTIFIER VARCHAR(64) NOT NULL,\n"
      "        VERSION VARCHAR(64) NOT NULL,\n        HASH VARCHAR(64) NOT NULL,\n        RESULT "
      "BLOB NOT NULL\n    );",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_yara_id_hash ON YARA(IDENTIFIER, VERSION, HASH);",
      "CREATE INDEX IF NOT EXISTS idx_yara_row_created ON YARA(ROW_CREATED);",
      "\n    CREATE TRIGGER IF NOT EXISTS trim_yara_table\n    AFTER INSERT ON YARA\n    "
      "WHEN(SELECT COUNT(*) FROM YARA) > 10000\n    BEGIN\n        DELETE FROM YARA WHERE IDX IN "
      "(SELECT IDX FROM YARA ORDER BY ROW_CREATED ASC LIMIT 1);\n    END;",
      "CREATE TABLE IF NOT EXISTS FILECACHESCHEMA (SCHEMA_VERSION INTEGER NOT NULL)",
  };
  return statements;
}

StatusCode FormatModifiedTs(const FileInfo::Time& modified, std::string& out) {
  timespec time{};
  time.tv_sec = static_cast<time_t>(modified.seconds);
  time.tv_nsec = static_cast<long>(modified.nanoseconds);
  return TimeLib::FormatUtc(time, out);
}

StatusCode FormatChangedTs(const FileInfo::Time& changed, const FileInfo::Time& observed,
                           std::string& out) {
  if (!FileSystem::ChangeSettled(changed, observed)) {
    out.clear();
    return StatusCode::Success;
  }
  return FormatModifiedTs(changed, out);
}

StatusCode Database::AddChangedColumn() {
  SqlRows rows;
  StatusCode status = QueryBound(
      {SqlInt}, rows, "SELECT COUNT(*) FROM pragma_table_info('FILE') WHERE name = 'CHANGED_TS'", {});
  if (status != StatusCode::Success) return status;
  int32_t present = 0;
  if (rows.size() != 1 || rows[0][0]->GetInt32(present) != StatusCode::Success) {
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  }
  if (present != 0) return StatusCode::Success;
  NV_LOG(LogInfo, "Adding the change time to the file rows of an older cache.db");
  return Exec("ALTER TABLE FILE ADD COLUMN CHANGED_TS VARCHAR(255)");
}

StatusCode Database::TouchFileRow(const std::string& path, const std::string& modifiedTs,
                                  const std::string& changedTs) {
  ScopedLock locked(ConnectionLock());
  const SqlArg changed = changedTs.empty() ? SqlArg(nullptr) : SqlArg(changedTs);
  StatusCode status = ExecBound(
      "DELETE FROM FILE WHERE PATH = ? AND (MODIFIED_TS != ? OR CHANGED_TS IS NOT ?);",
      {path, modifiedTs, changed});
  if (status != StatusCode::Success) return status;
  int32_t deleted = 0;
  if ((status = ChangedRows(*this, deleted)) != StatusCode::Success) return status;
  status = ExecBound("INSERT OR IGNORE INTO FILE (PATH, MODIFIED_TS, CHANGED_TS) VALUES(?, ?, ?);",
                     {path, modifiedTs, changed});
  if (status != StatusCode::Success) return status;
  int32_t inserted = 0;
  if ((status = ChangedRows(*this, inserted)) != StatusCode::Success) return status;
  if (deleted == 0 && inserted != 0) ++fileRowCount;
  return StatusCode::Success;
}

StatusCode Database::QueryFileRows(std::vector<FileRow>& out, const char* statement,
                                   std::initializer_list<SqlArg> args) {
  SqlRows rows;
  StatusCode status = QueryBound(kFileRowTypes, rows, statement, args);
  if (status != StatusCode::Success) return status;
  for (SqlRow& columns : rows) {
    FileRow row;
    status = ReadFileRow(columns, row);
    if (status != StatusCode::Success) return status;
    out.push_back(std::move(row));
  }
  return StatusCode::Success;
}

StatusCode Database::QueryVerdictRows(std::vector<VerdictRow>& out, const char* statement,
                                      std::initializer_list<SqlArg> args) {
  SqlRows rows;
  StatusCode status = QueryBound(
      {SqlText, SqlText, SqlText, SqlInt, SqlInt, SqlInt, SqlText, SqlInt, SqlInt}, rows,
      statement, args);
  if (status != StatusCode::Success) return status;
  for (SqlRow& columns : rows) {
    VerdictRow row;
    if ((status = columns[0]->MoveToString(row.path)) != StatusCode::Success ||
        (status = columns[1]->MoveToString(row.modified_ts)) != StatusCode::Success ||
        (status = columns[2]->MoveToString(row.production_artifacts_hash)) != StatusCode::Success ||
        (status = columns[3]->GetBool(row.production_result_is_valid)) != StatusCode::Success ||
        (status = columns[4]->GetBool(row.production_known_benign)) != StatusCode::Success ||
        (status = columns[5]->GetBool(row.production_user_blocklist_was_on)) != StatusCode::Success ||
        (status = columns[6]->MoveToString(row.diagnostic_artifacts_hash)) != StatusCode::Success ||
        (status = columns[7]->GetBool(row.diagnostic_result_is_valid)) != StatusCode::Success ||
        (status = columns[8]->GetBool(row.diagnostic_known_benign)) != StatusCode::Success) {
      return status;
    }
    out.push_back(std::move(row));
  }
  return StatusCode::Success;
}

bool Database::IsRowStale(const std::string& path, const std::string& storedModified,
                          const std::string& storedChanged, int descriptor) {
  FileInfo info;
  if (FileSystem::StatPath(path, info, true, descriptor) != StatusCode::Success) return true;
  std::string modified, changed;
  if (FormatModifiedTs(info.modified, modified) != StatusCode::Success ||
      FormatModifiedTs(info.changed, changed) != StatusCode::Success) {
    return true;
  }
  return storedChanged.empty() || modified != storedModified || changed != storedChanged;
}

#include "SQLiteStorage.h"

#include <cstring>
#include <iterator>

#include "TraceStatus.h"

namespace {

constexpr const char* kSqlJournalModes[] = {"delete", "truncate", "wal"};

}  // namespace

StatusCode SQLiteStorage::CreateStorageTable() {
  return ExecBound(
      "CREATE TABLE IF NOT EXISTS STORAGE (PLUGIN TEXT NOT NULL, KEY TEXT NOT NULL, DATA_TYPE "
      "INTEGER NOT NULL, DATA BLOB, UNIQUE(PLUGIN, KEY))",
      {});
}

StatusCode SQLiteStorage::Store(const std::string& component, const std::string& key,
                                uint32_t dataType, const std::string& data) {
  if (component.empty() || key.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  ScopedLock locked(ConnectionLock());
  if (!IsOpen()) NV_RETURN_TRACED(StatusCode::DatabaseIsInvalid);
  StatusCode status = CreateStorageTable();
  if (status != StatusCode::Success) return status;
  uint64_t current = 0;
  const bool replacing = GetDataSize(component, key, current) == StatusCode::Success;
  uint64_t projected = used_ + data.size();
  if (replacing) projected = projected > current ? projected - current : 0;
  if (GetCapacity() < projected) {
    NV_LOG(LogInfo, "Could not store data for [%s %s], not enough room", component.c_str(),
           key.c_str());
    NV_RETURN_TRACED(StatusCode::TooBig);
  }
  status = ExecBound(
      "INSERT OR REPLACE INTO STORAGE (PLUGIN, KEY, DATA_TYPE, DATA) VALUES (?, ?, ?, CAST(? AS BLOB))",
      {component, key, dataType, std::string_view(data)});
  if (status != StatusCode::Success) return status;
  used_ = projected;
  return StatusCode::Success;
}

StatusCode SQLiteStorage::StoreString(const std::string& component, const std::string& key,
                                      uint32_t dataType, const char* text, size_t length) {
  if (text == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (!IsOpen()) NV_RETURN_TRACED(StatusCode::DatabaseIsInvalid);
  return Store(component, key, dataType, std::string(text, length));
}

StatusCode SQLiteStorage::ReadTyped(const std::string& component, const std::string& key,
                                    uint32_t dataType, std::string& out) {
  if (component.empty() || key.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (!IsOpen()) NV_RETURN_TRACED(StatusCode::DatabaseIsInvalid);
  SqlRows rows;
  StatusCode status = CreateStorageTable();
  if (status == StatusCode::Success) status = QueryBound(
      {SqlText}, rows, "SELECT DATA FROM STORAGE WHERE PLUGIN = ? AND KEY = ? AND DATA_TYPE = ?",
      {component, key, dataType});
  if (status != StatusCode::Success) return status;
  if (rows.empty()) return StatusCode::NotFound;
  return rows[0][0]->MoveToString(out);
}

StatusCode SQLiteStorage::ReadInto(const std::string& component, const std::string& key,
                                   uint32_t dataType, void* buffer, uint64_t* size) {
  if (size == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (!IsOpen()) NV_RETURN_TRACED(StatusCode::DatabaseIsInvalid);
  ScopedLock locked(ConnectionLock());
  uint64_t needed = 0;
  StatusCode status = GetDataSize(component, key, needed);
  if (status != StatusCode::Success) return status;
  if (*size < needed) {
    *size = needed;
    NV_RETURN_TRACED(StatusCode::TooBig);
  }
  if (buffer == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  std::string bytes;
  status = ReadTyped(component, key, dataType, bytes);
  if (status != StatusCode::Success) return status;
  if (bytes.size() > *size) NV_RETURN_TRACED(StatusCode::TooBig);
  std::memcpy(buffer, bytes.data(), bytes.size());
  return StatusCode::Success;
}

StatusCode SQLiteStorage::Delete(const std::string& component, const std::string& key) {
  if (component.empty() || key.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (!IsOpen()) NV_RETURN_TRACED(StatusCode::DatabaseIsInvalid);
  ScopedLock locked(ConnectionLock());
  uint64_t size = 0;
  StatusCode status = GetDataSize(component, key, size);
  if (status != StatusCode::Success) return status;
  status = ExecBound("DELETE FROM STORAGE WHERE PLUGIN = ? AND KEY = ?", {component, key});
  if (status != StatusCode::Success) return status;
  used_ = used_ > size ? used_ - size : 0;
  return StatusCode::Success;
}

bool SQLiteStorage::GetDataType(const std::string& component, const std::string& key,
                                int32_t* out) {
  if (component.empty() || key.empty() || !IsOpen()) return false;
  if (CreateStorageTable() != StatusCode::Success) return false;
  SqlRows rows;
  if (QueryBound({SqlInt}, rows, "SELECT DATA_TYPE FROM STORAGE WHERE PLUGIN = ? AND KEY = ?",
                 {component, key}) != StatusCode::Success ||
      rows.empty()) {
    return false;
  }
  int32_t type = 0;
  rows[0][0]->GetInt32(type);
  if (out != nullptr) *out = type;
  return true;
}

StatusCode SQLiteStorage::Enumerate(std::vector<Entry>* out) {
  if (out == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (!IsOpen()) NV_RETURN_TRACED(StatusCode::DatabaseIsInvalid);
  out->clear();
  SqlRows rows;
  StatusCode status = CreateStorageTable();
  if (status == StatusCode::Success) status =
      QueryBound({SqlText, SqlText, SqlInt}, rows, "SELECT PLUGIN, KEY, DATA_TYPE FROM STORAGE", {});
  if (status != StatusCode::Success) {
    NV_RETURN_TRACED(status == StatusCode::SQLiteDatabaseCallReturnedSQLITEERROR
                         ? status
                         : StatusCode(StatusCode::ExternalFailure));
  }
  for (SqlRow& row : rows) {
    Entry entry;
    row[0]->MoveToString(entry.component);
    row[1]->MoveToString(entry.key);
    row[2]->GetInt32(entry.dataType);
    out->push_back(std::move(entry));
  }
  return StatusCode::Success;
}

StatusCode SQLiteStorage::GetDataSize(const std::string& component, const std::string& key,
                                      uint64_t& out) {
  if (key.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (!IsOpen()) NV_RETURN_TRACED(StatusCode::DatabaseIsInvalid);
  SqlRows rows;
  StatusCode status = CreateStorageTable();
  if (status == StatusCode::Success) status = QueryBound(
      {SqlInt}, rows, "SELECT LENGTH(CAST(DATA AS BLOB)) FROM STORAGE WHERE PLUGIN = ? AND KEY = ?",
      {component, key});
  if (status != StatusCode::Success) return status;
  if (rows.empty()) return StatusCode::NotFound;
  return rows[0][0]->GetUInt64(out);
}

uint64_t SQLiteStorage::GetUsedSize() {
  if (!IsOpen()) return 0;
  if (used_ != 0) return used_;
  uint64_t total = 0;
  if (SumColumnBytes("SELECT DATA FROM STORAGE", total) != StatusCode::Success) return 0;
  return total;
}

StatusCode SQLiteStorage::CheckIntegrity() {
  SqlRows rows;
  const StatusCode status = QueryFormat({SqlText}, rows, "pragma integrity_check");
  if (status != StatusCode::Success) return status;
  std::string text;
  if (rows.size() != 1 || rows[0][0]->ToString(text) != StatusCode::Success || text != "ok") {
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  return StatusCode::Success;
}

StatusCode SQLiteStorage::SetJournalMode(int32_t mode) {
  if (mode < 0 || mode >= static_cast<int32_t>(std::size(kSqlJournalModes))) {
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  SqlRows rows;
  const StatusCode status =
      QueryFormat({SqlText}, rows, "PRAGMA journal_mode=%s", kSqlJournalModes[mode]);
  if (status != StatusCode::Success) return status;
  std::string text;
  if (rows.size() != 1 || rows[0][0]->ToString(text) != StatusCode::Success ||
      text != kSqlJournalModes[mode]) {
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  journalMode_ = mode;
  return StatusCode::Success;
}

StatusCode SQLiteStorage::SetSynchronous(uint32_t level) {
  const StatusCode status = ExecFormat("PRAGMA synchronous=%u", level);
  if (status != StatusCode::Success) return status;
  synchronous_ = static_cast<int32_t>(level);
  return StatusCode::Success;
}

namespace {

// The busy flag of a wal_checkpoint answer; ExternalFailure for any other shape.
StatusCode SqlCheckpointBusy(const SqlRows& rows, int32_t& busy) {
  if (rows.size() != 1 || rows[0].size() != 3 || rows[0][0]->GetInt32(busy) != StatusCode::Success) {
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  return StatusCode::Success;
}

}  // namespace

StatusCode SQLiteStorage::Checkpoint() {
  const std::vector<int32_t> types = {SqlInt, SqlInt, SqlInt};
  SqlRows rows;
  StatusCode status = QueryFormat(types, rows, "pragma wal_checkpoint(TRUNCATE)");
  if (status != StatusCode::Success) return status;
  int32_t busy = 0;
  status = SqlCheckpointBusy(rows, busy);
  if (status != StatusCode::Success) return status;
  if (busy == 0) return StatusCode::Success;
  NV_LOG(LogDebug, "Could not perform full flush.  Falling back to passive flush.");
  status = QueryFormat(types, rows, "pragma wal_checkpoint(PASSIVE)");
  if (status != StatusCode::Success) return status;
  status = SqlCheckpointBusy(rows, busy);
  if (status != StatusCode::Success) return status;
  if (busy != 0) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  return StatusCode::Success;
}

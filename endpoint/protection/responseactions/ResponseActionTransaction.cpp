#include "ResponseActionTransaction.h"

#include "KDSUtilities.h"
#include "TransactionStore.h"
#include "Value.h"

namespace ResponseActions {

StatusCode ResponseActionTransaction::ToMap(Value::Map& map) const {
  StatusCode status = map.SetU32("version", 1);
  if (status == StatusCode::Success) status = map.SetU32("state", state);
  if (status == StatusCode::Success) status = map.SetString("action_id", actionId);
  if (status == StatusCode::Success) status = map.SetString("started_at", startedAt);
  if (status == StatusCode::Success) status = map.SetString("comment", comment);
  if (status == StatusCode::Success) status = WriteTypeKeys(map);
  return status;
}

StatusCode ResponseActionTransaction::FromMap(const Value::Map& map) {
  uint32_t version = 0;
  if (map.GetU32("version", version) != StatusCode::Success || version != 1)
    return StatusCode::InvalidInput;
  uint32_t stored = 0;
  if (map.GetU32("state", stored) != StatusCode::Success || stored == 1)
    return StatusCode::ExternalFailure;
  std::string id, started, note;
  if (map.GetString("action_id", id) != StatusCode::Success || id.empty() ||
      map.GetString("started_at", started) != StatusCode::Success || started.empty())
    return StatusCode::ExternalFailure;
  if (const StatusCode status = map.GetString("comment", note); status != StatusCode::Success)
    return status;
  if (const StatusCode status = ReadTypeKeys(map); status != StatusCode::Success) return status;
  state = stored;
  actionId = std::move(id);
  startedAt = std::move(started);
  comment = std::move(note);
  return StatusCode::Success;
}

bool StartedBefore(const ResponseActionTransaction& a, const ResponseActionTransaction& b) {
  int64_t aSeconds = 0, bSeconds = 0;
  uint64_t aNanos = 0, bNanos = 0;
  if (KDSUtilities::ParseTimestamp(a.startedAt, aSeconds, aNanos) != StatusCode::Success)
    aSeconds = INT64_MIN;
  if (KDSUtilities::ParseTimestamp(b.startedAt, bSeconds, bNanos) != StatusCode::Success)
    bSeconds = INT64_MIN;
  return aSeconds != bSeconds ? aSeconds < bSeconds : aNanos < bNanos;
}

StatusCode CountedTransaction::CountFailure(int32_t type, const std::string& text) {
  if (type == 0) {
    ++serverBusyCount;
  } else if (type == 1) {
    if (countsExpiry_) ++uploadExpiredCount;
  } else if (type == 2) {
    done = true;
    state = doneState_;
    fileId = text;
  }
  if (const StatusCode saved = SaveState(*this); saved != StatusCode::Success) return saved;
  if (serverBusyCount > kMaxBusyCount) return StatusCode::Timeout;
  if (countsExpiry_ && uploadExpiredCount > kMaxExpiredCount) return StatusCode::TransactionExpired;
  return StatusCode::Success;
}

StatusCode CountedTransaction::WriteTypeKeys(Value::Map& map) const {
  StatusCode status = map.SetU32("server_busy_count", serverBusyCount);
  if (countsExpiry_) {
    if (status == StatusCode::Success) status = map.SetU32("upload_expired_count", uploadExpiredCount);
    if (status == StatusCode::Success) status = map.SetBool("upload_done", done);
  } else if (status == StatusCode::Success) {
    status = map.SetBool("download_done", done);
  }
  if (status == StatusCode::Success) status = map.SetString("file_id", fileId);
  return status;
}

StatusCode CountedTransaction::ReadTypeKeys(const Value::Map& map) {
  uint32_t busy = 0, expired = 0;
  bool finished = false;
  std::string id;
  StatusCode status = map.GetU32("server_busy_count", busy);
  if (status == StatusCode::Success && countsExpiry_) status = map.GetU32("upload_expired_count", expired);
  if (status == StatusCode::Success)
    status = map.GetBool(countsExpiry_ ? "upload_done" : "download_done", finished);
  if (status == StatusCode::Success) status = map.GetString("file_id", id);
  if (status != StatusCode::Success) return status;
  serverBusyCount = busy;
  uploadExpiredCount = expired;
  done = finished;
  fileId = std::move(id);
  return StatusCode::Success;
}

}  // namespace ResponseActions

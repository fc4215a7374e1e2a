#include "FileScoreRestore.h"

#include <filesystem>
#include <string>

#include "DocumentOutput.h"
#include "Exceptionlist.h"
#include "Hash.h"
#include "KDS.h"
#include "Log.h"
#include "PosixQuarantineManager.h"
#include "QuarantineManager.h"
#include "QuarantineMetadata.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

constexpr DocumentKind kUnquarantineDocumentKind = 2;

class PublishedQuarantineStore : public FileScore::QuarantineStore {
 public:
  explicit PublishedQuarantineStore(QuarantineManager& manager) : manager_(manager) {}
  StatusCode List(std::vector<std::shared_ptr<QuarantineRecord>>& records) override {
    return PosixQuarantineManager::LoadVolumeQuarantine(manager_.Finder(), records);
  }
  StatusCode Restore(const std::shared_ptr<QuarantineRecord>& record) override {
    return PosixQuarantineManager::Restore(manager_, record);
  }

 private:
  QuarantineManager& manager_;
};

bool IsUserExcepted(const Value::Map& alert) {
  ExceptionMatchKind kind = ExceptionMatchKind{};
  return Exceptionlist::Global().MatchesAlert(alert, &kind) && kind == ExceptionMatchUser;
}

void SendUnquarantineEvent(const QuarantineRecord& record, StatusCode restored,
                           FileScore::HashSettings hashes) {
  const std::string formerPath = QuarantineMetadata::GetAlertFilePath(record);
  Value::Map document;
  StatusCode status = KDS::WriteStampedEnvelope(document, kUnquarantineDocumentKind);
  if (status != StatusCode::Success) NV_TRACE_SET(status);

  Value::Map event;
  document.GetOrAddMap("event", event);
  event.AppendString("category", "file");
  event.SetString("action", "endpoint_unquarantine");
  event.AppendString("type", "change");
  event.SetString("outcome", restored == StatusCode::Success ? "success" : "failure");
  std::string correlation;
  if (record.alert.GetAtPath("event.id", correlation) != StatusCode::Success) {
    NV_TRACE_SET(StatusCode::NotFound);
    correlation.clear();
  }
  event.SetAtPath("Ext.correlation.id", true, correlation);

  Value::Map file;
  document.GetOrAddMap("file", file);
  file.SetString("name", std::filesystem::path(formerPath).filename().string());
  file.SetString("path", formerPath);
  DigestSet stored = QuarantineMetadata::GetAlertFileHashes(record);
  stored.md5.clear();
  status = KDSFile::SetHashes(file, stored, hashes.withMd5, hashes.withSha1);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  file.SetAtPath("Ext.original.path", true, formerPath);

  if (Comms::EnqueueDocument(document, false) != StatusCode::Success) {
    NV_LOG(LogWarning, "Failed to send alert for [%s]", formerPath.c_str());
  }
}

}  // namespace

namespace FileScore {

void RestoreExceptedFiles(QuarantineStore& store, HashSettings hashes) {
  std::vector<std::shared_ptr<QuarantineRecord>> records;
  const StatusCode listed = store.List(records);
  if (listed != StatusCode::Success) {
    NV_TRACE_SET(listed);
    return;
  }
  for (const std::shared_ptr<QuarantineRecord>& record : records) {
    if (!record || !IsUserExcepted(record->alert)) continue;
    const StatusCode restored = store.Restore(record);
    if (restored != StatusCode::Success) NV_TRACE_SET(restored);
    SendUnquarantineEvent(*record, restored, hashes);
  }
}

void RestoreExceptedFiles() {
  ReadLocked published(ManagerLock());
  QuarantineManager* manager = QuarantineManager::Published();
  if (manager == nullptr || !manager->IsAvailable()) return;
  ScopedLock held(manager->Lock());
  PublishedQuarantineStore store(*manager);
  RestoreExceptedFiles(store, GetHashSettings());
}

}  // namespace FileScore

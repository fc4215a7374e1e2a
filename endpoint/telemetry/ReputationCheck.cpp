#include <algorithm>

#include "CloudServices.h"
#include "CryptoLib.h"
#include "File.h"
#include "FileUploader.h"
#include "Log.h"
#include "PlatformFileType.h"
#include "SampleFileRead.h"
#include "TraceStatus.h"

namespace {

// Staged copies are scrambled so that no scanner on the host takes them for the real file.
constexpr const char* kStagingKey = "nvStage";

void StripPath(Value::Map& document, const std::string& path) {
  // A path that is not there is no failure.
  document.RemoveAtPath(path);
}

StatusCode StageOneSource(CloudServices& cloud, const SampleSource& source, uint64_t maxSize,
                          StagedSample& staged) {
  std::shared_ptr<const Buffer> content = source.content;
  if (!content) {
    auto read = std::make_shared<Buffer>();
    // A larger or unreadable file leaves the content empty and is not staged.
    if (SampleFileRead::ReadRange(source.path, 0, 0, maxSize, *read) != StatusCode::Success)
      read->Clear();
    content = read;
  }
  if (!content->HasStorage() || content->GetSize() == 0) NV_RETURN_TRACED(StatusCode::InvalidInput);
  if (!PlatformFileType::IsExecutableBuffer(content)) NV_RETURN_TRACED(StatusCode::InvalidFile);
  std::string path;
  StatusCode status = cloud.MakeTempPath("samplex.bin", path);
  if (status != StatusCode::Success) return status;
  Buffer scrambled;
  status = CryptoLib::Instance().XorCopy(kStagingKey, *content, scrambled);
  if (status == StatusCode::Success) status = File::WriteFile(path, scrambled);
  if (status != StatusCode::Success) {
    File::Remove(path);
    return status;
  }
  staged.field = source.field;
  staged.path = source.path;
  staged.stagedPath = path;
  return StatusCode::Success;
}

}  // namespace

void CloudServices::BuildRequest(ReputationRequest& request, int32_t source,
                                 const std::string& ruleId, const Value::Map& alert,
                                 bool diagnostic) {
  request.source = source;
  request.ruleId = ruleId;
  request.diagnostic = diagnostic;
  request.collect.clear();
  request.staged.clear();
  Value::Map copy;
  copy.CopyFrom(alert);
  const auto settings = Settings();
  for (const std::string& path : settings->strippedFields) {
    StripPath(copy, path);
    size_t events = 0;
    if (copy.GetVectorSize("Events", events) != StatusCode::Success) continue;
    for (size_t i = 0; i < events; ++i) {
      Value::Map element;
      if (copy.GetMapFromArray("Events", i, element) == StatusCode::Success)
        StripPath(element, path);
    }
  }
  request.document = Value::Map();
  request.document.CopyFrom(copy);
}

void CloudServices::StageSources(ReputationRequest& request,
                                 const std::vector<SampleSource>& sources) {
  const uint64_t maxSize = Settings()->maxSampleSizeBytes;
  for (const SampleSource& source : sources) {
    StagedSample staged;
    const StatusCode status = StageOneSource(*this, source, maxSize, staged);
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      continue;
    }
    request.staged.push_back(std::move(staged));
  }
}

int32_t CloudServices::CheckAlert(int32_t source, const std::string& ruleId,
                                  const Value::Map& alert, bool diagnostic,
                                  const std::vector<SampleSource>& sources, bool synchronous) {
  const auto settings = Settings();
  const auto refuse = [] {
    NV_TRACE_CLEANUP(StatusCode::NotPermitted);
    return 0;
  };
  if (!settings->cloud) return refuse();
  if (!settings->telemetry && !(source == AlertSourceRules && synchronous)) return refuse();
  const std::string name = AlertSourceName(source);
  const auto& disabled = settings->disabledAlertSources;
  if (std::find(disabled.begin(), disabled.end(), name) != disabled.end()) return refuse();
  if (diagnostic && !diagnosticLookups_.TryConsume(1, environment_.monotonicMs())) return refuse();

  if (synchronous) {
    ReputationRequest request;
    BuildRequest(request, source, ruleId, alert, diagnostic);
    const int32_t verdict = Lookup(request, true);
    if (CanCollect(request) && settings->sampleCollection) {
      ScopedLock hold(queueLock_);
      CollectLocked(request, sources);
    }
    return verdict;
  }
  if (QueuedLookups() >= kLookupQueueMax) return 0;
  auto request = std::make_unique<ReputationRequest>();
  BuildRequest(*request, source, ruleId, alert, diagnostic);
  StageSources(*request, sources);
  ScopedLock hold(queueLock_);
  lookups_.push_back(std::move(request));
  return 0;
}

void CloudServices::SubmitAlert(int32_t source, const Value::Map& alert, bool diagnostic,
                                const std::vector<SampleSource>& sources) {
  SubmitWhenCollecting(source, "", alert, diagnostic, sources);
}

void CloudServices::SubmitWhenCollecting(int32_t source, const std::string& ruleId,
                                         const Value::Map& alert, bool diagnostic,
                                         const std::vector<SampleSource>& sources) {
  const auto settings = Settings();
  if (!settings->sampleCollection) {
    NV_TRACE_CLEANUP(StatusCode::NotPermitted);
    return;
  }
  const uint64_t perHour = diagnostic ? settings->diagnosticSampleBytesPerHour
                                      : settings->productionSampleBytesPerHour;
  if (perHour == 0) {
    NV_TRACE_CLEANUP(StatusCode::NotPermitted);
    return;
  }
  CheckAlert(source, ruleId, alert, diagnostic, sources, false);
}

int32_t CloudServices::SubmitFromRules(int32_t source, const std::string& ruleId,
                                       const Value::Map& alert, bool diagnostic, bool wait) {
  if (wait) return CheckAlert(source, ruleId, alert, diagnostic, {}, true);
  SubmitWhenCollecting(source, ruleId, alert, diagnostic, {});
  return 0;
}

bool CloudServices::CollectionAllowed(bool diagnostic) {
  HourlyAllowance& allowance = diagnostic ? diagnosticCollection_ : productionCollection_;
  return allowance.HasRemaining(environment_.monotonicMs());
}

bool CloudServices::CanCollect(const ReputationRequest& request) {
  if (request.collect.empty()) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return false;
  }
  if (!Settings()->sampleCollection) {
    NV_TRACE_CLEANUP(StatusCode::NotPermitted);
    return false;
  }
  if (!CollectionAllowed(request.diagnostic)) {
    NV_TRACE_CLEANUP(StatusCode::NotPermitted);
    return false;
  }
  return true;
}

bool CloudServices::ProcessOnePass() {
  ReputationRequest* front = nullptr;
  {
    ScopedLock hold(queueLock_);
    if (!lookups_.empty()) front = lookups_.front().get();
  }
  if (front == nullptr) {
    if (const auto caches = CacheSet()) caches->Prune(environment_.monotonicMs());
    return false;
  }
  Lookup(*front, false);
  std::unique_ptr<ReputationRequest> done;
  {
    ScopedLock hold(queueLock_);
    if (CanCollect(*front)) CollectLocked(*front, {});
    done = std::move(lookups_.front());
    lookups_.pop_front();
  }
  return true;
}

intptr_t CloudServices::RunWorker(bool (CloudServices::*pass)()) {
  // Every pass ends with a full wait: nothing but the stop wakes a worker.
  while (!stopping_.load()) {
    (this->*pass)();
    wake_.Wait(environment_.workerWaitMs);
  }
  return 0;
}

intptr_t CloudServices::LookupThreadBody(void* self) {
  return static_cast<CloudServices*>(self)->RunWorker(&CloudServices::ProcessOnePass);
}

bool CloudServices::UploadOnePass() {
  SampleCollection* front = nullptr;
  {
    ScopedLock hold(queueLock_);
    if (!collections_.empty()) front = collections_.front().get();
  }
  if (front == nullptr) return false;
  PackSample(*front);
  for (const SampleRequest& sample : front->samples) {
    const StatusCode uploaded = FileUploader::Upload(sample.packagePath, sample.uploadUrl);
    if (uploaded != StatusCode::Success) NV_TRACE_CLEANUP(uploaded);
  }
  std::unique_ptr<SampleCollection> done;
  {
    ScopedLock hold(queueLock_);
    done = std::move(collections_.front());
    collections_.pop_front();
  }
  return true;
}

intptr_t CloudServices::UploadThreadBody(void* self) {
  return static_cast<CloudServices*>(self)->RunWorker(&CloudServices::UploadOnePass);
}

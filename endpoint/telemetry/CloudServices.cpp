#include "CloudServices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "File.h"
#include "InstallPaths.h"
#include "Log.h"
#include "PlatformTime.h"
#include "ParsedPolicy.h"
#include "PolicyConfig.h"
#include "TraceStatus.h"

namespace {

constexpr const char* kCloudComponentName = "cloudServices";
constexpr const char* kSampleFolder = "sample_collection";
constexpr uint64_t kCollectionWindowSeconds = 3600;

std::atomic<uint64_t> cloudTempSerial{0};

StatusCode ConfigureCloudInstance(const std::shared_ptr<const PolicySection>& section,
                                  const ArtifactMap&, Value::Map&) {
  return CloudServices::Instance().Configure(
      dynamic_cast<const PolicyCloudServices*>(section.get()));
}

void RemoveStagedFile(const std::string& path) {
  if (path.empty()) return;
  const StatusCode removed = File::Remove(path);
  if (removed != StatusCode::Success) NV_TRACE_CLEANUP(removed);
}

}  // namespace

const char* AlertSourceName(int32_t source) {
  static const char* const kNames[] = {"rules",      "malicious_file", "shellcode_thread",
                                       "memory_signature", "ransomware", "behavior"};
  return source >= 0 && source < 6 ? kNames[source] : "";
}

ReputationRequest::~ReputationRequest() {
  for (const StagedSample& sample : staged) RemoveStagedFile(sample.stagedPath);
}

SampleCollection::~SampleCollection() {
  for (const SampleRequest& sample : samples) {
    RemoveStagedFile(sample.samplePath);
    RemoveStagedFile(sample.packagePath);
  }
}

CloudServices::CloudServices(Environment environment) : environment_(std::move(environment)) {
  if (!environment_.monotonicMs) environment_.monotonicMs = &PlatformTime::GetMonotonicMs;
  if (!environment_.wallSeconds) {
    environment_.wallSeconds = [] {
      timespec now{};
      PlatformTime::GetRealTime(now);
      return static_cast<int64_t>(now.tv_sec);
    };
  }
  baseUrl_ = environment_.defaultReputationUrl;
  settings_ = std::make_shared<PolicyCloudServices>();
}

CloudServices::~CloudServices() { StopWorkers(); }

CloudServices& CloudServices::Instance() {
  // Never destroyed: a worker still running at exit keeps a valid object.
  static CloudServices* const instance = new CloudServices();
  return *instance;
}

const char* CloudServices::Name() { return kCloudComponentName; }

int32_t CloudServices::Start() {
  CloudServices& self = Instance();
  const StatusCode registered =
      PolicyConfig::RegisterConfigurationCallback(kCloudComponentName, &ConfigureCloudInstance);
  if (registered != StatusCode::Success) {
    NV_TRACE_CLEANUP(registered);
    self.StopWorkers();
    return registered.value;
  }
  return self.StartWorkers().value;
}

void CloudServices::Stop() { Instance().StopWorkers(); }

StatusCode CloudServices::StartWorkers() {
  stopping_.store(false);
  wake_.Reset();
  ClearSampleDirectory();
  lookupThread_.Reset();
  const StatusCode started = lookupThread_.Start(&LookupThreadBody, this);
  if (started != StatusCode::Success) {
    NV_LOG(LogError, "Failed to start reputation service process thread (%s)",
           StatusCode::GetName(started));
    StopWorkers();
    return started;
  }
  uploadThread_.Reset();
  const StatusCode uploading = uploadThread_.Start(&UploadThreadBody, this);
  if (uploading != StatusCode::Success) {
    NV_LOG(LogError, "Failed to start reputation service upload thread (%s)",
           StatusCode::GetName(uploading));
    StopWorkers();
    return uploading;
  }
  return StatusCode::Success;
}

void CloudServices::StopWorkers() {
  stopping_.store(true);
  wake_.SignalStop();
  if (lookupThread_.IsRunning()) lookupThread_.Join();
  if (uploadThread_.IsRunning()) uploadThread_.Join();
  std::list<std::unique_ptr<ReputationRequest>> lookups;
  std::list<std::unique_ptr<SampleCollection>> collections;
  {
    ScopedLock hold(configLock_);
    client_.reset();
  }
  {
    ScopedLock hold(queueLock_);
    lookups.swap(lookups_);
    collections.swap(collections_);
  }
  lookups.clear();
  collections.clear();
  ClearSampleDirectory();
}

StatusCode CloudServices::Configure(const PolicyCloudServices* section) {
  if (section == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return StatusCode::Success;
  }
  ScopedLock hold(configLock_);
  auto settings = std::make_shared<PolicyCloudServices>(*section);
  headers_["Norvane-License-UUID"] = settings->licenseUuid;
  headers_["Norvane-Cluster-UUID"] = settings->clusterUuid;
  headers_["Norvane-Cluster-Name"] = settings->clusterName;
  if (!settings->reputationAuth.empty()) {
    headers_["Auth"] = settings->reputationAuth;
  } else {
    headers_.erase("Auth");
  }
  baseUrl_ = environment_.defaultReputationUrl;
  lookupPath_ = kDefaultLookupPath;
  const std::string& url = settings->reputationUrl;
  if (!url.empty()) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
      NV_LOG(LogError, "Invalid cloud reputation url: %s", url.c_str());
    } else if (scheme + 3 < url.size()) {
      const size_t slash = url.find('/', scheme + 3);
      if (slash != std::string::npos) {
        baseUrl_ = url.substr(0, slash);
        lookupPath_ = url.substr(slash);
        if (lookupPath_.size() >= 6) {
          const size_t rules = lookupPath_.rfind("rules/");
          if (rules != std::string::npos) lookupPath_.erase(rules);
        }
      }
    }
  }
  const uint64_t now = environment_.monotonicMs();
  diagnosticCollection_.Arm(settings->diagnosticSampleBytesPerHour, kCollectionWindowSeconds, now);
  productionCollection_.Arm(settings->productionSampleBytesPerHour, kCollectionWindowSeconds, now);
  if (!caches_ || caches_->ProductionCapacity() != settings->productionCacheSize ||
      caches_->DiagnosticCapacity() != settings->diagnosticCacheSize) {
    caches_ = std::make_shared<ReputationCacheSet>(settings->productionCacheSize,
                                                   settings->diagnosticCacheSize);
  }
  client_.reset();
  settings_ = std::move(settings);
  return StatusCode::Success;
}

std::string CloudServices::SampleDirectory() const {
  std::string base = environment_.cacheDirectory.empty() ? InstallLib::CacheDirectoryPath()
                                                         : environment_.cacheDirectory;
  if (!base.empty() && base.back() != '/') base.push_back('/');
  return base + kSampleFolder;
}

void CloudServices::ClearSampleDirectory() {
  const StatusCode removed = PlatformFile::RemoveTree(SampleDirectory());
  if (removed != StatusCode::Success) NV_TRACE_CLEANUP(removed);
}

StatusCode CloudServices::MakeTempPath(const std::string& name, std::string& path) {
  const std::string folder = SampleDirectory();
  struct stat info{};
  if (stat(folder.c_str(), &info) != 0) {
    const StatusCode made = File::CreateDirectory(folder, 0755);
    if (made != StatusCode::Success && made != StatusCode::AlreadyExists) {
      NV_TRACE_CLEANUP(made);
      return made;
    }
  }
  // The serial keeps two files of one millisecond apart.
  char file[96];
  const int written = snprintf(file, sizeof(file), "%" PRIu64 "_%" PRIu64 "_",
                               environment_.monotonicMs(), cloudTempSerial.fetch_add(1));
  if (written <= 0 || static_cast<size_t>(written) >= sizeof(file)) {
    NV_RETURN_TRACED(StatusCode::Overflow);
  }
  path = folder + "/" + file + name;
  return StatusCode::Success;
}

std::string CloudServices::BaseUrl() {
  ScopedLock hold(configLock_);
  return baseUrl_;
}

std::string CloudServices::LookupPath() {
  ScopedLock hold(configLock_);
  return lookupPath_;
}

HttpClient::HeaderMap CloudServices::Headers() {
  ScopedLock hold(configLock_);
  return headers_;
}

std::shared_ptr<ReputationCacheSet> CloudServices::CacheSet() {
  ScopedLock hold(configLock_);
  return caches_;
}

std::shared_ptr<const PolicyCloudServices> CloudServices::Settings() {
  ScopedLock hold(configLock_);
  return settings_;
}

size_t CloudServices::QueuedLookups() {
  ScopedLock hold(queueLock_);
  return lookups_.size();
}

size_t CloudServices::QueuedCollections() {
  ScopedLock hold(queueLock_);
  return collections_.size();
}

bool CloudServices::PolicyAllowsFeature(const char* feature) {
  static const char* const kFeatures[] = {"artifacts-update", "malware-lookup",
                                          "reputation-lookup", "sample-collection",
                                          "staged-artifacts-rollout"};
  const std::string name = feature != nullptr ? feature : "";
  for (size_t i = 0; i < std::size(kFeatures); ++i) {
    if (name == kFeatures[i]) return PolicyConfig::GetParsedPolicy().cloudFeatures[i].load();
  }
  return false;
}

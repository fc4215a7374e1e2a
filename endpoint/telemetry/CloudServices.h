#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Condition.h"
#include "HourlyAllowance.h"
#include "HttpClient.h"
#include "Mutex.h"
#include "PolicyCloudServices.h"
#include "ReputationCache.h"
#include "ReputationTypes.h"
#include "Thread.h"

// What the surroundings give the component; tests replace the clock, the folder and the
// endpoint.
struct CloudEnvironment {
  std::function<uint64_t()> monotonicMs;
  std::function<int64_t()> wallSeconds;
  // The folder "sample_collection" lies in; empty: the install's cache directory.
  std::string cacheDirectory;
  // Scheme and host of the reputation service when the policy names none.
  std::string defaultReputationUrl = "https://reputation.norvane.cloud";
  uint32_t workerWaitMs = 1000;
  uint32_t asyncTimeoutSeconds = 2;
  uint32_t syncTimeoutMs = 9000;
  uint64_t responseLimitBytes = 10485760;
};

// The component "cloudServices": asks the platform's reputation service about alerts, caches
// its verdicts, queues the checks nobody waits for, and reports an orphaned agent to Hubrik.
// One process-wide instance serves the service; tests build their own.
class CloudServices {
 public:
  using Environment = CloudEnvironment;

  static constexpr size_t kLookupQueueMax = 100;
  static constexpr size_t kCollectionQueueMax = 50;
  static constexpr const char* kDefaultLookupPath = "/v1/alerts-lookup/";

  explicit CloudServices(CloudEnvironment environment = CloudEnvironment());
  ~CloudServices();
  CloudServices(const CloudServices&) = delete;
  CloudServices& operator=(const CloudServices&) = delete;

  // --- the component of the service
  static CloudServices& Instance();
  static const char* Name();
  static int32_t Start();
  static void Stop();

  // --- one instance
  // Starts both workers after emptying the sample folder; a failure stops again.
  StatusCode StartWorkers();
  // Ends both workers and discards every queued check and collection with its files.
  void StopWorkers();
  // Null keeps what the last configuration set. Always 0.
  StatusCode Configure(const PolicyCloudServices* section);

  // The verdict of a reputation check on the synchronous path, 0 otherwise.
  int32_t CheckAlert(int32_t source, const std::string& ruleId, const Value::Map& alert,
                     bool diagnostic, const std::vector<SampleSource>& sources, bool synchronous);
  // An alert whose verdict nobody waits for, when sample collection may follow.
  void SubmitAlert(int32_t source, const Value::Map& alert, bool diagnostic,
                   const std::vector<SampleSource>& sources);
  // The rules engine's hand-over of a match: the verdict of a reputation rule when waiting,
  // else a later check when sample collection may follow (0).
  int32_t SubmitFromRules(int32_t source, const std::string& ruleId, const Value::Map& alert,
                          bool diagnostic, bool wait);
  void BuildRequest(ReputationRequest& request, int32_t source, const std::string& ruleId,
                    const Value::Map& alert, bool diagnostic);
  // Asks the service (or the cache) about the request; fills its collect list from an answer.
  int32_t Lookup(ReputationRequest& request, bool synchronous);
  // Whether samples may be collected for the request after its lookup.
  bool CanCollect(const ReputationRequest& request);
  // The kind's collection allowance would let another sample through.
  bool CollectionAllowed(bool diagnostic);
  // One pass of the lookup worker without its wait: the front request looked up and removed,
  // or the cache pruned when none waits. True when a request was handled.
  bool ProcessOnePass();

  // One wanted sample collected and encrypted into output; false when the hourly quota
  // refused its bytes (output then dropped). Failures leave their text in output.
  bool CollectSample(ReputationRequest& request, std::shared_ptr<const Buffer> content,
                     const SampleRequest& entry, SampleRequest& output);
  // The samples the looked-up request wants; the caller holds the queue lock.
  std::unique_ptr<SampleCollection> ProcessCollection(ReputationRequest& request,
                                                      const std::vector<SampleSource>& sources);
  // One zip package per sample; the encrypted files go in every case.
  StatusCode PackSample(SampleCollection& collection);
  // One pass of the upload worker without its wait: the front collection packed, uploaded and
  // removed. True when there was one.
  bool UploadOnePass();

  // The Hubrik audit call of an orphaned agent.
  StatusCode SendUnenroll();

  StatusCode MakeTempPath(const std::string& name, std::string& path);
  std::string SampleDirectory() const;
  void ClearSampleDirectory();

  // --- what tests and the metrics read
  std::string BaseUrl();
  std::string LookupPath();
  HttpClient::HeaderMap Headers();
  std::shared_ptr<ReputationCacheSet> CacheSet();
  std::shared_ptr<const PolicyCloudServices> Settings();
  size_t QueuedLookups();
  size_t QueuedCollections();
  uint64_t NowMs() const { return environment_.monotonicMs(); }
  const Environment& GetEnvironment() const { return environment_; }
  // Whether the applied policy's "allow_cloud_features" names the feature.
  static bool PolicyAllowsFeature(const char* feature);

 private:
  static intptr_t LookupThreadBody(void* self);
  static intptr_t UploadThreadBody(void* self);
  intptr_t RunWorker(bool (CloudServices::*pass)());
  // Queues the request's samples while the collection queue has room; queue lock held.
  void CollectLocked(ReputationRequest& request, const std::vector<SampleSource>& sources);
  void SubmitWhenCollecting(int32_t source, const std::string& ruleId, const Value::Map& alert,
                            bool diagnostic, const std::vector<SampleSource>& sources);
  void StageSources(ReputationRequest& request, const std::vector<SampleSource>& sources);
  std::shared_ptr<HttpClient> ClientForLookup(std::string& path);

  Environment environment_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<const PolicyCloudServices> settings_;
  WaitEvent wake_;

  Mutex configLock_;
  TlsConfig tls_;
  std::string baseUrl_;
  std::string lookupPath_ = kDefaultLookupPath;
  HttpClient::HeaderMap headers_;
  std::shared_ptr<ReputationCacheSet> caches_;
  std::shared_ptr<HttpClient> client_;

  Mutex queueLock_;
  std::list<std::unique_ptr<ReputationRequest>> lookups_;
  std::list<std::unique_ptr<SampleCollection>> collections_;

  HourlyAllowance diagnosticLookups_{100, 3600};
  HourlyAllowance diagnosticCollection_{524288000, 3600};
  HourlyAllowance productionCollection_{524288000, 3600};

  Thread lookupThread_{"AsyncReputationLookupsThread"};
  Thread uploadThread_{"ReputationSamplesUploadThread"};
};

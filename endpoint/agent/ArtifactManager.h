#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <string>

#include "ArtifactContents.h"
#include "ArtifactSet.h"
#include "ArtifactSourceConfig.h"
#include "Condition.h"
#include "HttpClient.h"
#include "PolicyHooks.h"
#include "RwLock.h"
#include "StagedRollout.h"

// Holds the installed global and user artifact sets, downloads, checks, decodes and installs
// new ones, and serves their contents to the policy core.
class ArtifactManager : public ArtifactsPort {
 public:
  ArtifactManager();
  ~ArtifactManager() override;

  // The policy core's view.
  StatusCode CheckAvailability(std::string& manifestVersion, ArtifactMap& artifacts, int32_t kind,
                               std::string& manifestType) override;
  bool HasGlobalSet() override;
  StatusCode InitializeDefaults(const std::string& publicKey) override;
  StatusCode InitializeFromManifest(const std::string& manifestJson) override;
  StatusCode RemoveUserSet(bool& existed) override;
  StatusCode UpdateGlobalSet(const std::string& publicKey,
                             const std::string& manifestVersion) override;
  std::string GetSnapshot() override;
  std::string GetManifestType() override;
  void SetGlobalEtag(const std::string& etag) override { SetGlobalEtag(etag, true); }
  StatusCode FindArtifact(const std::string& name, std::string& content) override;

  // Sets and outcome.
  StatusCode GetSet(std::shared_ptr<ArtifactSet>& out, int32_t kind);
  // "stable", or the staged type the cloud assigned; new global sets take it.
  void SetManifestType(const std::string& type);
  // The ETag of a manifest that was not installed: kept, and marked so that it never reads as
  // the installed one.
  void SetGlobalEtag(const std::string& etag, bool refused);
  struct Outcome {
    bool succeeded = false;
    std::string message;
    std::string manifestVersion;
  };
  Outcome LastOutcome();

  // Manifests.
  virtual StatusCode ProcessManifest(const Buffer& manifest, const Buffer& signature,
                                     const std::string& etag, const std::string& publicKey,
                                     const std::string& snapshot, int32_t kind);
  StatusCode InitializeFromManifest(const std::shared_ptr<ArtifactSet>& set,
                                    const std::string& manifest);
  StatusCode LoadFromDisk(const std::shared_ptr<ArtifactSet>& set, const std::string& publicKey,
                          bool quiet);
  StatusCode LoadInstalled(const std::shared_ptr<ArtifactSet>& set, const std::string& publicKey);
  StatusCode ProcessArtifacts(const std::shared_ptr<ArtifactSet>& set);
  StatusCode InitializeArtifact(const std::shared_ptr<ArtifactSet>& set,
                                const std::shared_ptr<Artifact>& artifact,
                                const std::shared_ptr<const ArtifactManifestEntry>& entry);

  // Installation.
  StatusCode Install(const std::shared_ptr<ArtifactSet>& set);
  StatusCode MoveArtifactFiles(const std::shared_ptr<ArtifactSet>& set,
                               const std::string& destination);
  void DeleteArtifactDirectory(const std::shared_ptr<ArtifactSet>& set);
  static std::string SaveUpdateAge(const std::string& directory, const std::string& snapshot);
  // Puts back the set a killed installation left in its backup folder; the monitor's start
  // runs it before anything loads the installed sets.
  void RecoverInterruptedInstalls();

  // Lookup.
  StatusCode FindArtifact(const std::string& identifier, Buffer& out);
  StatusCode CheckAvailability(std::string& manifestVersion, ArtifactContents& contents,
                               int32_t kind, std::string& manifestType);
  bool ValidateInstalled(const std::shared_ptr<ArtifactSet>& set);
  // Whether the stable global artifacts on disk load and validate.
  bool HaveValidInstalledGlobalArtifacts(const std::string& publicKey);

  // The artifact server.
  virtual StatusCode DownloadArtifacts(const std::string& relativeUrl,
                                       const std::string& identifier, Buffer& out, bool& retry,
                                       bool& clientError);
  virtual StatusCode DownloadManifest(Buffer& manifest, Buffer& signature, std::string& etag);
  virtual StatusCode CheckForNewManifest(bool& checked, bool& newAvailable);
  // Asks the cloud manifest API for this host's manifest type while useCloudManifestApi is set
  // (stable otherwise), then checks the source of that type. switched: the type left "stable".
  virtual StatusCode AssignManifestType(bool& switched, bool& checked, bool& newAvailable);
  // POST /v1/manifest: the assigned type and the full URL of its manifest archive.
  StatusCode QueryManifestCloudApi(std::string& manifestType, std::string& manifestPath);
  // Where the cloud manifest API is asked, and what the request carries.
  struct CloudApiRequest {
    std::string baseUrl;
    std::string extraCaPem;
    std::string clusterId;
    std::string agentId;
    std::string channel = "default";
  };
  // The API's base URL; QA mode may name another in the policy.
  std::string cloudManifestApiUrl = "https://manifest-api.norvane.io";
  std::function<CloudApiRequest()> cloudApiRequest;
  // Set each cycle from the roll-out eligibility.
  std::atomic<bool> useCloudManifestApi{true};
  // The cloud base URL and path of the current staged type, empty while none was assigned.
  void GetCloudManifestLocation(std::string& baseUrl, std::string& path);
  static StatusCode EtagFromHeaders(const std::string& headers, std::string& etag);
  // False without a global set and while its ETag is that of a refused manifest.
  bool GlobalArtifactsUpToDate();

  // Ends the waits of the retry loops and the running transfers at once, until the monitor's
  // stop has joined it.
  void CancelDownloads() override { stop_->SignalStop(); }

  // The manifest monitor: checks the global source every interval (at least 300 seconds
  // outside QA mode; 0 disables checks) and re-applies the policy when the set or the
  // up-to-date state changed.
  StatusCode StartMonitor() override;
  void StopMonitor() override;
  void CleanupStaged() override;
  struct CheckTime {
    int64_t seconds = 0;
    uint64_t nanoseconds = 0;
  };
  // Wakes the monitor, waits up to waitMs, and returns the time of its last check.
  CheckTime TriggerUpdateCheck(uint32_t waitMs = 200);
  // The monitor's sleep for a length in seconds, as milliseconds.
  uint64_t MonitorSleepMs(uint64_t seconds) const;
  // The real clock, in nanoseconds since the epoch: the last check time, and the monitor's
  // start offset (the seconds into the UTC hour it started in), which spreads the hosts'
  // checks after they leave a staged type.
  std::function<int64_t()> realTimeNs;
  // Whether the agent's QA test mode is on; read at each use, since a later policy may switch
  // it on. Unset means off.
  std::function<bool()> qaMode;
  bool InQaMode() const { return qaMode && qaMode(); }
  // The headers of every request to the source of the kind.
  HttpClient::HeaderMap ExtraHeaders(int32_t kind) const;
  std::function<bool()> policyParsed;
  // What a monitor cycle reads of the applied policy besides the global source: whether it
  // grants "artifacts-update", and its identity, which a policy applied meanwhile changes.
  struct MonitorPolicyView {
    bool updatesAllowed = false;
    std::string policyVersion;
    std::string policyId;
  };
  std::function<MonitorPolicyView()> monitorPolicy;
  // The installed global artifacts against the version the policy pins ("latest" takes any).
  struct InstalledSnapshot {
    bool valid = false;
    std::string version;
    std::string snapshot;
    std::string type;
  };
  InstalledSnapshot CheckSnapshot(const std::string& expectedVersion);
  // Waits on the monitor's event unless a test scripts it; WaitEvent::Stopped ends the monitor.
  std::function<uint8_t(uint64_t ms)> monitorWait;
  // The staged roll-out the monitor consults each cycle, and what it reads of the policy.
  std::shared_ptr<StagedRollout> rollout;
  std::function<RolloutPolicyView()> rolloutPolicy;

  // Seams: the settings of a source (the parsed policy's by default), the monotonic clock, the
  // pause between directory retries and the directory move itself.
  std::function<StatusCode(int32_t kind, ArtifactSourceConfig& out)> sourceConfig;
  std::function<uint64_t()> monotonicMs;
  uint32_t retryPauseMs = 1000;
  virtual StatusCode MoveTree(const std::string& from, const std::string& to);

  // The user-artifact backoff.
  uint64_t backoffMaxDelayMs = 3600000;
  uint64_t backoffSteps = 12;
  uint64_t backoffFailures = 0;
  uint64_t backoffDeadlineMs = 0;

 private:
  void TakeUserBackoff();
  void MonitorLoop();
  // One cycle after the sleep of `slept` seconds; false when the monitor is to stop.
  bool MonitorCycle(uint32_t slept, bool& addOffset, bool& retrySoon);
  enum class Attempt { kEnded, kFailed, kUpdated };
  // Downloads and processes the global manifest under the apply lock, unless the policy of
  // `snapshot` was replaced meanwhile (kEnded). switched: the type left "stable" in this cycle,
  // and a failure goes back to it (kEnded).
  Attempt AttemptGlobalUpdate(const ArtifactSourceConfig& source, const MonitorPolicyView& snapshot,
                              bool switched, bool eligible, bool& retrySoon);
  // After the type assignment: a staged type checks again soon; one the cloud ended goes back
  // to the stable artifacts.
  void KeepManifestTypeBooks(const std::string& publicKey, bool& addOffset, bool& retrySoon);
  void RecordOutcome(bool succeeded, const std::string& message, const std::string& version);

  RwLock lock_;
  std::map<int32_t, std::shared_ptr<ArtifactSet>> sets_;
  std::string manifestType_ = "stable";
  std::string cloudBaseUrl_;
  std::string cloudPath_;
  Outcome outcome_;
  // Ends the retry waits and every running transfer of the manager.
  std::shared_ptr<WaitEvent> stop_ = std::make_shared<WaitEvent>();
  std::mutex backoffMutex_;
  std::atomic<uint32_t> userBaseIndex_{0};
  WaitEvent monitorStop_;
  std::mutex monitorMutex_;
  std::thread monitor_;
  std::atomic<int64_t> lastCheckNs_{0};
};

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class ArtifactManager;
namespace Value {
class Map;
}

// The health events the roll-out sends; each answers whether it was posted.
class RolloutHealthPort {
 public:
  virtual ~RolloutHealthPort() = default;
  // reason: "reboot", "endpoint_restart", "policy_change", "policy_failure", "cloud",
  // "telemetry_unreachable".
  virtual bool SendAbort(const std::string& reason) = 0;
  // reason: empty when the host is eligible.
  virtual bool SendPing(const std::string& reason) = 0;
  // A download of the global artifacts was attempted while the roll-out runs.
  virtual bool SendBegin(const std::string& message) {
    (void)message;
    return false;
  }
};

// Nothing reaches the telemetry service yet, so no host is eligible.
class UnpostedHealthPort : public RolloutHealthPort {
 public:
  bool SendAbort(const std::string&) override { return false; }
  bool SendPing(const std::string&) override { return false; }
};

// What the eligibility decision reads of the parsed policy.
struct RolloutPolicyView {
  bool stagedFeatureGranted = false;
  // Telemetry off, or one of the five cloud features withheld.
  bool telemetryRestricted = true;
  bool diagnosticsEnabled = true;
  // The QA switch that lets custom artifact settings take part.
  bool qaOverride = false;
  std::string channel = "default";
  // Some global source setting differs from the built-in configuration.
  bool customized = false;
};

// Alerts raised while the artifacts of a staged manifest type are in use, production and
// diagnostic apart: per interval of the health ping and since they were last cleared.
class StagedRolloutCounters {
 public:
  // One alert (of a diagnostic rule or not) that went out, or was held back.
  void Add(bool diagnostic, bool sent);
  void Clear();
  // The health ping's block: empty while the applied type is "stable"; otherwise "production"
  // and "diagnostic" with their four counts, the interval counts then starting from 0.
  void WriteStats(const std::string& appliedType, Value::Map& out);

 private:
  std::mutex mutex_;
  // Index 0 production, 1 diagnostic.
  uint64_t sentInterval_[2] = {0, 0};
  uint64_t suppressedInterval_[2] = {0, 0};
  uint64_t sentTotal_[2] = {0, 0};
  uint64_t suppressedTotal_[2] = {0, 0};
};

// The staged roll-out state and decisions; the manifest monitor drives them on its thread.
class StagedRollout {
 public:
  explicit StagedRollout(std::shared_ptr<RolloutHealthPort> port);
  // Before the manifest monitor starts: the port that posts the health events.
  void SetHealthPort(std::shared_ptr<RolloutHealthPort> port) { port_ = std::move(port); }

  // appliedType: the manifest type of the global artifacts the applied policy uses.
  bool CheckEligibility(const RolloutPolicyView& policy, const std::string& appliedType);
  // Start-up: a staged manifest still installed in stagedDirectory was interrupted; it becomes
  // the tested candidate (kept in candidatePath) and its directory goes.
  void TestCandidate(const std::string& stagedDirectory, const std::string& candidatePath);
  enum class CandidateVerdict { kProcess, kSkip, kUnusable };
  // A downloaded staged manifest against the tested candidate.
  CandidateVerdict CheckCandidate(const std::string& manifestJson,
                                  const std::string& candidatePath);
  // True when a staged set was installed and the stable defaults took its place.
  static bool RevertToStable(ArtifactManager& manager, const std::string& publicKey);
  // Clears the counters and posts the begin event.
  void BeginApplying();
  // Posts the abort event; false when it was not posted.
  bool Abort(const std::string& reason);

  std::string testedCandidate;
  bool candidateReported = false;
  bool recentReboot = false;
  bool telemetryUnreachable = false;
  uint64_t failedPings = 0;
  // Cleared when the monitor reverts to the stable artifacts.
  StagedRolloutCounters counters;
  // Reads and clears the policy core's "application failed while staged" flag.
  std::function<bool()> takePolicyFailure;
  std::function<bool(uint64_t& seconds)> uptime;

 private:
  std::shared_ptr<RolloutHealthPort> port_;
};

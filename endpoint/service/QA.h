#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Mutex.h"
#include "StatusCode.h"

// The test mode of the agent, switched on by a policy whose credential matches the expected
// digest. Other subsystems read the resulting process-wide state.
namespace QA {

// The "qa" policy section: setting name to text, and connection kind to proxy source names.
struct Section {
  std::map<std::string, std::string> settings;
  std::map<std::string, std::vector<std::string>> proxyLookupOverride;
};

class StateRecord {
 public:
  std::atomic<bool> active{false};
  std::atomic<bool> hang_shutdown{false};
  std::atomic<bool> prune_flushed_document_logs{true};
  std::atomic<bool> small_document_rollover_size{false};
  std::atomic<uint32_t> reapply_policy_timeout{0};
  std::atomic<bool> staged_artifacts_rollout_allow_manifest_config_override{false};
  std::atomic<bool> hang_fanotify_sync_path{false};
  std::atomic<bool> ignore_fanotify_defaults{false};

  // The texts are replaced by a later policy while other threads read them: copies only.
  std::string StagedArtifactsRolloutApiUrl() const;
  std::string StagedArtifactsRolloutApiTlsCertificate() const;
  std::string TelemetryUrl() const;
  std::string TelemetryTlsCertificate() const;

 private:
  friend StatusCode Configure(const Section* section);
  std::string Get(const std::string& member) const;
  void Set(std::string& member, const std::string& value);

  mutable Mutex textLock_;
  std::string stagedArtifactsRolloutApiUrl_;
  std::string stagedArtifactsRolloutApiTlsCertificate_;
  std::string telemetryUrl_;
  std::string telemetryTlsCertificate_;
};

extern StateRecord State;

// The policy setting that carries the credential; whatever shows a policy redacts it.
constexpr const char* kCredentialSetting = "advanced.qa.cred";

// The SHA-256 digest of the credential as 64 lower-case hexadecimal characters. Anything else
// is refused, and the earlier digest stays.
StatusCode SetExpectedCredentialDigest(const std::string& hexDigest);
const std::string& DefaultCredentialDigest();
// The agent's setting: the file "qa_credential_digest" in the state directory, which only root
// can reach. The policy cannot set it, since the credential guards the mode from the policy.
// Without the file the default digest stays.
StatusCode LoadExpectedCredentialDigest();

// The "qa" component: Init registers its configure step with the policy core.
StatusCode Init();
void Shutdown();

// Applies the "qa" section of a policy; always 0.
StatusCode Configure(const Section* section);

// "true", "on", "enabled" or "yes", ignoring ASCII case.
bool ParseBool(const std::string& text);

}  // namespace QA

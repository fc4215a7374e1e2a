#include "QA.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "Buffer.h"
#include "File.h"
#include "Hash.h"
#include "InstallPaths.h"
#include "Log.h"
#include "PolicyConfig.h"
#include "ProxySettings.h"
#include "StringLib.h"
#include "StringTo.h"
#include "Trust.h"

namespace QA {

StateRecord State;

namespace {

// The digest of random bytes that were thrown away: no credential matches it, so the mode stays
// off until the agent's configuration names the digest of a real credential.
constexpr const char* kDefaultDigest =
    "00e5a8cb64af1ce8a6b215164f9d2c026ac71f72bca7a17ceeabda60afba3f9f";

Mutex gDigestLock;
std::string gExpectedDigest = kDefaultDigest;

bool IsLowerHexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool CredentialMatches(const std::string& digest) {
  ScopedLock locked(gDigestLock);
  return digest.size() == gExpectedDigest.size() &&
         CRYPTO_memcmp(digest.data(), gExpectedDigest.data(), digest.size()) == 0;
}

// The connection kinds whose proxy choice a policy may override, by their proxy kind number.
bool ProxyKindOf(const std::string& name, uint64_t& kind) {
  static const char* const kKinds[] = {"hubrik",          "output",  "global_artifacts",
                                       "user_artifacts", "kestrix", "reputation"};
  for (uint64_t i = 0; i < 6; ++i) {
    if (name != kKinds[i]) continue;
    kind = i + 1;
    return true;
  }
  return false;
}

// Ends the process once: the mark file left behind keeps a restarted agent with the same policy
// alive.
void AbortUnlessMarked() {
  const std::string mark = InstallLib::GetCacheDirectory() + "doNotAbort";
  struct stat info {};
  if (lstat(mark.c_str(), &info) == 0) {
    NV_LOG(LogDebug, "Not aborting since a mark file exists: %s", mark.c_str());
    return;
  }
  File::WriteFile(mark, "", 0);
  NV_LOG(LogInfo, "Triggering invalid pointer dereference.");
  std::abort();
}

void LogAtEveryLevel() {
  NV_LOG(LogTrace, "_qa_logging_trace");
  NV_LOG(LogDebug, "_qa_logging_debug");
  NV_LOG(LogInfo, "_qa_logging_info");
  NV_LOG(LogNotice, "_qa_logging_notice");
  NV_LOG(LogWarning, "_qa_logging_warning");
  NV_LOG(LogError, "_qa_logging_error");
  NV_LOG(LogCritical, "_qa_logging_critical");
  NV_LOG(LogAlert, "_qa_logging_alert");
  NV_LOG(LogEmergency, "_qa_logging_emergency");
}

}  // namespace

std::string StateRecord::Get(const std::string& member) const {
  ScopedLock locked(textLock_);
  return member;
}

void StateRecord::Set(std::string& member, const std::string& value) {
  ScopedLock locked(textLock_);
  member = value;
}

std::string StateRecord::StagedArtifactsRolloutApiUrl() const {
  return Get(stagedArtifactsRolloutApiUrl_);
}
std::string StateRecord::StagedArtifactsRolloutApiTlsCertificate() const {
  return Get(stagedArtifactsRolloutApiTlsCertificate_);
}
std::string StateRecord::TelemetryUrl() const { return Get(telemetryUrl_); }
std::string StateRecord::TelemetryTlsCertificate() const { return Get(telemetryTlsCertificate_); }

const std::string& DefaultCredentialDigest() {
  static const std::string digest = kDefaultDigest;
  return digest;
}

StatusCode SetExpectedCredentialDigest(const std::string& hexDigest) {
  if (!IsLowerHexDigest(hexDigest)) {
    NV_TRACE_RETURN(StatusCode::InvalidValue);
    return StatusCode::InvalidValue;
  }
  ScopedLock locked(gDigestLock);
  gExpectedDigest = hexDigest;
  return StatusCode::Success;
}

StatusCode LoadExpectedCredentialDigest() {
  const std::string path = InstallLib::GetStateDirectory() + "qa_credential_digest";
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return StatusCode::Success;
  Buffer buffer;
  StatusCode status = File::ReadFileRaw(path, buffer, 256);
  if (status == StatusCode::Success) {
    std::string text(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
    status = SetExpectedCredentialDigest(text);
  }
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Ignoring the QA credential digest setting in %s", path.c_str());
    NV_TRACE_RETURN(status);
  }
  return status;
}

bool ParseBool(const std::string& text) {
  return StringLib::EqualsIgnoreCase(text, "true") || StringLib::EqualsIgnoreCase(text, "on") ||
         StringLib::EqualsIgnoreCase(text, "enabled") || StringLib::EqualsIgnoreCase(text, "yes");
}

StatusCode Start() {
  const StatusCode status = PolicyConfig::RegisterConfigurationCallback("qa", &OnPolicy);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  return status;
}

StatusCode OnPolicy(const std::shared_ptr<const PolicySection>& section, const ArtifactMap&,
                    Value::Map&) {
  const auto* qa = dynamic_cast<const PolicyQa*>(section.get());
  if (qa == nullptr) {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    return StatusCode::Success;
  }
  return Configure(qa);
}

void Shutdown() {
  if (!State.hang_shutdown.load()) return;
  NV_LOG(LogInfo, "Hanging shutdown for testing");
  for (;;) sleep(1);
}

StatusCode Configure(const Section* section) {
  if (section == nullptr) {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    return StatusCode::Success;
  }
  const auto& settings = section->settings;
  const auto cred = settings.find("cred");
  if (cred == settings.end()) return StatusCode::Success;

  std::shared_ptr<Hash> sha256 = PlatformHash::CreateSha256();
  std::string digest;
  if (sha256 == nullptr || sha256->Update(cred->second.data(), cred->second.size()) != 0 ||
      sha256->FinalHex(digest) != 0) {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    return StatusCode::Success;
  }
  if (!CredentialMatches(digest)) {
    NV_LOG(LogError, "Incorrect qa credential");
    return StatusCode::Success;
  }
  State.active.store(true);
  NV_LOG(LogInfo, "QA activated");

  auto present = [&settings](const char* name, std::string& value) {
    const auto it = settings.find(name);
    if (it == settings.end()) return false;
    value = it->second;
    return true;
  };
  std::string value;

  if (present("abort", value)) {
    NV_LOG(LogInfo, "QA abort: %s", value.c_str());
    if (ParseBool(value)) AbortUnlessMarked();
  }
  if (present("disable_user_trust_checks", value)) {
    NV_LOG(LogInfo, "QA disable user trust checks: %s", value.c_str());
    Trust::SetUserTrustChecksDisabled(ParseBool(value));
  }
  if (present("hang_shutdown", value)) {
    State.hang_shutdown.store(ParseBool(value));
    NV_LOG(LogInfo, "QA hang shutdown: %s", value.c_str());
  }
  if (present("logging", value) && ParseBool(value)) LogAtEveryLevel();
  if (present("force_user_action_popup", value)) {
    NV_LOG(LogInfo, "Force user action popup: %s", value.c_str());
  }
  if (present("prune_flushed_document_logs", value)) {
    State.prune_flushed_document_logs.store(ParseBool(value));
    NV_LOG(LogInfo, "Prune flushed document logs: %s", value.c_str());
  }
  if (present("small_document_rollover_size", value)) {
    State.small_document_rollover_size.store(ParseBool(value));
    NV_LOG(LogInfo, "Use smaller document logging rollover size: %s", value.c_str());
  }
  if (present("hang_fanotify_sync_path", value)) {
    State.hang_fanotify_sync_path.store(ParseBool(value));
    NV_LOG(LogInfo, "Hang fanotify sync path: %s", value.c_str());
  }
  if (present("ignore_fanotify_defaults", value)) {
    State.ignore_fanotify_defaults.store(ParseBool(value));
    NV_LOG(LogInfo, "Ignore fanotify default filesystems: %s", value.c_str());
  }
  if (present("reapply_policy_timeout", value)) {
    uint32_t seconds = 0;
    if (string_to_u32(value.data(), value.size(), &seconds) == StatusCode::Success) {
      State.reapply_policy_timeout.store(seconds);
      NV_LOG(LogInfo, "Reducing policy reapply on failure timeout to %u seconds", seconds);
    } else {
      NV_LOG(LogWarning, "Ignoring reapply_policy_timeout that is not a number of seconds");
    }
  }
  if (present("staged_artifacts_rollout_api_url", value)) {
    State.Set(State.stagedArtifactsRolloutApiUrl_, value);
    NV_LOG(LogInfo, "Overriding staged artifacts rollout API url: %s", value.c_str());
  }
  if (present("staged_artifacts_rollout_api_tls_certificate", value)) {
    State.Set(State.stagedArtifactsRolloutApiTlsCertificate_, value);
    NV_LOG(LogInfo, "Using QA staged artifacts rollout API tls certificate");
  }
  if (present("telemetry_url", value)) {
    State.Set(State.telemetryUrl_, value);
    NV_LOG(LogInfo, "Overriding telemetry url: %s", value.c_str());
  }
  if (present("telemetry_tls_certificate", value)) {
    State.Set(State.telemetryTlsCertificate_, value);
    NV_LOG(LogInfo, "Using QA telemetry tls certificate");
  }
  if (present("staged_artifacts_rollout_allow_manifest_config_override", value)) {
    State.staged_artifacts_rollout_allow_manifest_config_override.store(ParseBool(value));
    NV_LOG(LogInfo, "Staged artifacts rollout allow manifest config override %s", value.c_str());
  }

  for (const auto& [name, sources] : section->proxyLookupOverrides) {
    uint64_t kind = 0;
    if (!ProxyKindOf(name, kind)) {
      NV_LOG(LogWarning, "QA proxy_lookup_override: unknown config type '%s'", name.c_str());
      continue;
    }
    NV_LOG(LogInfo, "QA proxy_lookup_override: overriding '%s'", name.c_str());
    ProxySettings::Instance().SetLookupTableOverride(kind, sources);
  }
  return StatusCode::Success;
}

}  // namespace QA

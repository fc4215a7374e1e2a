#include "PolicyEvents.h"

#include <map>

#include "AgentGlobals.h"
#include "Hash.h"
#include "Log.h"
#include "ParsedPolicy.h"
#include "PolicyAlerts.h"
#include "PolicyFileScore.h"
#include "PolicyLogging.h"
#include "PolicyMemoryProtection.h"
#include "PolicyRulesEngine.h"
#include "PolicyWords.h"
#include "StringLib.h"
#include "Value.h"

namespace {

constexpr size_t kMaxEnvVars = 5;
constexpr size_t kMaxEnvVarName = 64;

// Digits only, no leading zero in a longer number, no overflow.
bool DecimalU64(const std::string& text, uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

}  // namespace

void PolicyEvents::ReadTtyIoLimits(const Value::Map& policy, Value::Map& response,
                                   uint64_t& perEvent, uint64_t& perProcess,
                                   uint64_t& intervalSeconds) {
  PolicyLogging::ReadLinuxU64(policy, response, "advanced.tty_io.max_kilobytes_per_event", perEvent);
  PolicyLogging::ReadLinuxU64(policy, response, "advanced.tty_io.max_kilobytes_per_process",
                              perProcess);
  PolicyLogging::ReadLinuxU64(policy, response, "advanced.tty_io.max_event_interval_seconds",
                              intervalSeconds);
}

void PolicyEvents::ReadEnvVarList(const std::string& text, std::vector<std::string>& names) {
  names.clear();
  if (text.empty()) return;
  if (text.find(',') == std::string::npos) {
    names.push_back(text);
    return;
  }
  size_t start = 0;
  while (start <= text.size() && names.size() < kMaxEnvVars) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part.size() > kMaxEnvVarName) continue;
    bool seen = false;
    for (const std::string& name : names) seen = seen || name == part;
    if (!seen) names.push_back(part);
  }
}

namespace {

using PolicyWords::YesNo;

// SHA-256 of "emit_diagnostic_fields".
constexpr const char* kEmitDiagnosticFieldsFlag =
    "f86014de26945910fe65f2099970c6dd0367f33027240838d50be49d10ecec49";

// Feature flags by the SHA-256 of their name, so the policy names no hidden switch in clear.
struct FeatureFlag {
  bool PolicyEvents::*member;
  bool value;
};
const std::map<std::string, FeatureFlag>& FeatureFlags() {
  static const std::map<std::string, FeatureFlag> flags = {
      {kEmitDiagnosticFieldsFlag, {&PolicyEvents::emitDiagnosticFields, true}},
  };
  return flags;
}

void ReadFeatureFlags(const Value::Map& policy, Value::Map& response, PolicyEvents& section) {
  std::string text;
  PolicyLogging::ReadLinuxString(policy, response, "advanced.flags", text, true);
  std::vector<std::string> names;
  StringLib::SplitIfContains(text, ',', names);
  for (const std::string& name : names) {
    if (name.empty()) continue;
    const std::shared_ptr<Hash> hash = PlatformHash::CreateSha256();
    std::string digest;
    if (!hash || hash->Update(name.data(), name.size()) != StatusCode::Success ||
        hash->FinalHex(digest) != StatusCode::Success) {
      NV_LOG(LogWarning, "ProcessFeatureFlags failed to process flag: %s", name.c_str());
      continue;
    }
    const auto found = FeatureFlags().find(digest);
    if (found != FeatureFlags().end()) section.*(found->second.member) = found->second.value;
  }
}

// Members of a rule must hold their own type: a number in text, or a name as a number, is a
// malformed rule.
bool U64Member(const Value::Map& rule, const char* key, uint64_t& out) {
  const Value::Ptr* value = rule.Find(key);
  return value != nullptr && *value && (*value)->GetType() == Value::Type::U64 &&
         (*value)->GetU64(out) == StatusCode::Success;
}

bool TextsMember(const Value::Map& rule, const char* key, std::vector<std::string>& out) {
  Value::Vector* list = nullptr;
  if (rule.GetVector(key, list) != StatusCode::Success || list == nullptr) return false;
  for (const Value::Ptr& element : list->Elements()) {
    std::string text;
    if (!element || element->GetType() != Value::Type::String ||
        element->GetString(text) != StatusCode::Success)
      return false;
    out.push_back(std::move(text));
  }
  return true;
}

bool RuleKey(const std::vector<std::string>& fields, std::array<uint8_t, 32>& key) {
  const std::shared_ptr<Hash> hash = PlatformHash::CreateSha256();
  if (!hash) return false;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != 0 && hash->Update("||", 2) != StatusCode::Success) return false;
    if (hash->Update(fields[i].data(), fields[i].size()) != StatusCode::Success) return false;
  }
  std::string digest;
  if (hash->Final(digest) != StatusCode::Success || digest.size() != key.size()) return false;
  std::copy(digest.begin(), digest.end(), key.begin());
  return true;
}

void ReadUniqueRules(const Value::Map& policy, Value::Map& response,
                     std::vector<UniqueEventRule>& rules) {
  Value::Map events;
  if (PolicyLogging::ReadGlobalObject(policy, response, "events", events) != StatusCode::Success)
    return;
  size_t count = 0;
  if (events.GetVectorSize("unique", count) != StatusCode::Success) return;
  for (size_t i = 0; i < count; ++i) {
    Value::Map element;
    if (events.GetMapFromArray("unique", i, element) != StatusCode::Success) continue;
    UniqueEventRule rule;
    if (!U64Member(element, "limit", rule.limit) ||
        !U64Member(element, "history", rule.history) ||
        !TextsMember(element, "fields", rule.fields) || !RuleKey(rule.fields, rule.key))
      continue;
    rules.push_back(std::move(rule));
  }
}

template <class Reader>
const Reader* Find(const ParsedPolicy& parsed, const char* name) {
  const auto found = parsed.sections.find(name);
  return found == parsed.sections.end() ? nullptr
                                        : dynamic_cast<const Reader*>(found->second.get());
}

bool NeededElsewhere(const ParsedPolicy* parsed) {
  if (parsed == nullptr) return false;
  const auto* fileScore = Find<PolicyFileScore>(*parsed, "fileScore");
  const auto* memory = Find<PolicyMemoryProtection>(*parsed, "memoryProtection");
  return (fileScore != nullptr && fileScore->malwareDetection) ||
         (memory != nullptr && memory->memoryScan);
}

// The rules engine's reader lives with the engine; a build without it has no engine to feed.
bool RulesEngineEnabled(const ParsedPolicy* parsed) {
  if (parsed == nullptr) return false;
  const auto* rules = Find<PolicyRulesEngine>(*parsed, "rulesEngine");
  return rules != nullptr && rules->settings.enabled;
}

}  // namespace

std::atomic<bool>& PolicyEvents::ProcessEventsSent() {
  static std::atomic<bool> sent{false};
  return sent;
}

LockedFlag& PolicyEvents::SessionDataEnabled() { return AgentGlobals::Instance().SessionData; }

StatusCode PolicyEvents::Read(const Value::Map& policy, Value::Map& response,
                              const ParsedPolicy* parsed, const ArtifactMap& artifacts) {
  auto flag = [&](const char* key, bool& member, bool initial) {
    member = initial;
    PolicyLogging::ReadLinuxBool(policy, response, key, member, true);
  };
  flag("events.file", fileCapture, false);
  fileSend = fileCapture;
  flag("events.network", networkCapture, false);
  networkSend = networkCapture;
  flag("events.process", processCapture, false);
  processSend = processCapture;
  flag("advanced.network_events_exclude_local", excludeLocalNetworkEvents, false);
  flag("advanced.capture_command_line", captureCommandLine, false);
  PolicyLogging::ReadLinuxU32(policy, response, "advanced.events.process_ancestry_length",
                              processAncestryLength);
  flag("advanced.events.hash.md5", md5, false);
  flag("advanced.events.hash.sha1", sha1, false);
  flag("advanced.events.hash.sha256", sha256, true);
  const std::vector<PolicyAlerts::ImplicitSwitch> hashes = {
      {".hash.md5", "advanced.events.hash.md5", &md5},
      {".hash.sha1", "advanced.events.hash.sha1", &sha1},
      {".hash.sha256", "advanced.events.hash.sha256", &sha256},
  };
  for (const char* artifact : {"endpoint-trustlist-linux-v1", "endpoint-eventfilterlist-linux-v1"}) {
    PolicyAlerts::ImplicitlyEnable(artifacts, artifact, hashes);
  }
  flag("advanced.events.deduplicate_network_events", deduplicateNetworkEvents, true);
  deduplicateBelowBytes = 1048576;
  int64_t threshold = 0;
  if (PolicyLogging::ReadLinuxS64(policy, response,
                                  "advanced.events.deduplicate_network_events_below_bytes",
                                  threshold) == StatusCode::Success)
    deduplicateBelowBytes = static_cast<uint64_t>(threshold);
  flag("advanced.events.ancestry_in_all_events", ancestryInAllEvents, false);
  if (fileSend) {
    std::string limit;
    if (PolicyLogging::ReadLinuxString(policy, response, "advanced.events.file.max_hash_size_mb",
                                       limit, true) == StatusCode::Success &&
        !limit.empty())
      fileHashing = DecimalU64(limit, fileHashLimitMb);
  }
  PolicyLogging::ReadLinuxString(policy, response, "advanced.kernel.capture_mode", captureMode,
                                 true);
  flag("events.session_data", sessionData, false);
  flag("advanced.events.disable_fd_kprobes", disableFdKprobes, false);
  flag("advanced.events.enable_caps", enableCaps, false);
  ttyIo = false;
  if (sessionData) {
    PolicyLogging::ReadLinuxBool(policy, response, "events.tty_io", ttyIo, true);
    if (ttyIo) {
      ReadTtyIoLimits(policy, response, ttyMaxKbPerEvent, ttyMaxKbPerProcess,
                      ttyMaxIntervalSeconds);
    }
  }
  SessionDataEnabled().Set(sessionData);
  std::string envVars;
  PolicyLogging::ReadLinuxString(policy, response, "advanced.capture_env_vars", envVars, true);
  ReadEnvVarList(envVars, captureEnvVars);
  flag("advanced.events.aggregate_process", aggregateProcess, true);
  flag("advanced.events.aggregate_network", aggregateNetwork, true);
  PolicyLogging::ReadLinuxBool(policy, response, "advanced.events.hidden.emit_diagnostic_fields",
                               emitDiagnosticFields, false);
  PolicyLogging::ReadLinuxBool(policy, response,
                               "advanced.events.hidden.log_user_trusted_api_events",
                               logUserTrustedApiEvents, false);
  // The sections read before this one may need events too; the caller holds the lock.
  const bool rulesEngine = RulesEngineEnabled(parsed);
  if (fileCapture || networkCapture || NeededElsewhere(parsed) || rulesEngine)
    processCapture = true;
  if (rulesEngine) fileCapture = networkCapture = true;
  ReadFeatureFlags(policy, response, *this);
  memfd = false;
  if (policy.Contains("diagnostic") && processCapture) {
    memfd = true;
    PolicyLogging::ReadBool(policy, response, "diagnostic.linux.events.memfd", memfd, true);
    PolicyLogging::ReadGlobalBool(policy, response, "events.memfd", memfd, false);
  }
  uniqueRules.clear();
  ReadUniqueRules(policy, response, uniqueRules);
  ProcessEventsSent().exchange(processSend);

  if (Log::IsEnabled(LogInfo)) {
    NV_LOG(LogInfo, "Read events config:");
    NV_LOG(LogInfo, "    File (capture): %s", YesNo(fileCapture));
    NV_LOG(LogInfo, "    File (send): %s", YesNo(fileSend));
    NV_LOG(LogInfo, "    File (hashes): %s", YesNo(fileHashing));
    if (fileHashing) NV_LOG(LogInfo, "    File (hash max MB): %lu", fileHashLimitMb);
    NV_LOG(LogInfo, "    Network (capture): %s", YesNo(networkCapture));
    NV_LOG(LogInfo, "    Network (send): %s", YesNo(networkSend));
    NV_LOG(LogInfo, "    Network events deduplicate: %s", YesNo(deduplicateNetworkEvents));
    NV_LOG(LogInfo, "    Network events deduplicate threshold: %lu bytes", deduplicateBelowBytes);
    NV_LOG(LogInfo, "    Process (capture): %s", YesNo(processCapture));
    NV_LOG(LogInfo, "    Process (send): %s", YesNo(processSend));
    NV_LOG(LogInfo, "    MD5: %s", YesNo(md5));
    NV_LOG(LogInfo, "    SHA-1: %s", YesNo(sha1));
    NV_LOG(LogInfo, "    SHA-256: %s", YesNo(sha256));
    NV_LOG(LogInfo, "    Session Data: %s", YesNo(sessionData));
    NV_LOG(LogInfo, "    Event Capture Mode: %s", captureMode.c_str());
    NV_LOG(LogInfo, "    Exclude local network events: %s", YesNo(excludeLocalNetworkEvents));
    NV_LOG(LogInfo, "    Disable Fd Probes: %s", YesNo(disableFdKprobes));
    NV_LOG(LogInfo, "    Enable Capabilities: %s", YesNo(enableCaps));
    NV_LOG(LogInfo, "    Capture Memfd Process Events: %s", YesNo(memfd));
    NV_LOG(LogInfo, "    Aggregate Process Events: %s", YesNo(aggregateProcess));
    NV_LOG(LogInfo, "    Aggregate Network Events: %s", YesNo(aggregateNetwork));
  }
  return StatusCode::Success;
}

#include "PolicyEvents.h"

#include "Log.h"
#include "ParsedPolicy.h"
#include "PolicyAlerts.h"
#include "PolicyFileScore.h"
#include "PolicyMemoryProtection.h"
#include "Value.h"

namespace {

constexpr const char* kLinux = "inputs[0].policy.linux.";
constexpr size_t kMaxEnvVars = 5;
constexpr size_t kMaxEnvVarName = 64;

template <class T>
void Take(const Value::Map& policy, const char* key, T& member) {
  T value{};
  if (policy.GetAtPath(std::string(kLinux) + key, value) == StatusCode::Success) member = value;
}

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

void ReadEnvVars(const std::string& text, std::vector<std::string>& names) {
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

const char* YesNo(bool value) { return value ? "yes" : "no"; }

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

}  // namespace

StatusCode PolicyEvents::Read(const Value::Map& policy, Value::Map&, const ParsedPolicy* parsed,
                              const ArtifactMap& artifacts) {
  Take(policy, "events.file", fileCapture);
  fileSend = fileCapture;
  Take(policy, "events.network", networkCapture);
  networkSend = networkCapture;
  Take(policy, "events.process", processCapture);
  processSend = processCapture;
  Take(policy, "advanced.network_events_exclude_local", excludeLocalNetworkEvents);
  Take(policy, "advanced.capture_command_line", captureCommandLine);
  Take(policy, "advanced.events.process_ancestry_length", processAncestryLength);
  Take(policy, "advanced.events.hash.md5", md5);
  Take(policy, "advanced.events.hash.sha1", sha1);
  Take(policy, "advanced.events.hash.sha256", sha256);
  const std::vector<PolicyAlerts::ImplicitSwitch> hashes = {
      {".hash.md5", "advanced.events.hash.md5", &md5},
      {".hash.sha1", "advanced.events.hash.sha1", &sha1},
      {".hash.sha256", "advanced.events.hash.sha256", &sha256},
  };
  for (const char* artifact : {"endpoint-trustlist-linux-v1", "endpoint-eventfilterlist-linux-v1"}) {
    PolicyAlerts::ImplicitlyEnable(artifacts, artifact, hashes);
  }
  Take(policy, "advanced.events.deduplicate_network_events", deduplicateNetworkEvents);
  int64_t threshold = 0;
  if (policy.GetAtPath(std::string(kLinux) + "advanced.events.deduplicate_network_events_below_bytes",
                       threshold) == StatusCode::Success)
    deduplicateBelowBytes = static_cast<uint64_t>(threshold);
  Take(policy, "advanced.events.ancestry_in_all_events", ancestryInAllEvents);
  if (fileSend) {
    std::string limit;
    Take(policy, "advanced.events.file.max_hash_size_mb", limit);
    if (!limit.empty()) fileHashing = DecimalU64(limit, fileHashLimitMb);
  }
  Take(policy, "advanced.kernel.capture_mode", captureMode);
  Take(policy, "events.session_data", sessionData);
  Take(policy, "advanced.events.disable_fd_kprobes", disableFdKprobes);
  Take(policy, "advanced.events.enable_caps", enableCaps);
  if (sessionData) {
    Take(policy, "events.tty_io", ttyIo);
    if (ttyIo) {
      Take(policy, "advanced.tty_io.max_kilobytes_per_event", ttyMaxKbPerEvent);
      Take(policy, "advanced.tty_io.max_kilobytes_per_process", ttyMaxKbPerProcess);
      Take(policy, "advanced.tty_io.max_event_interval_seconds", ttyMaxIntervalSeconds);
    }
  }
  std::string envVars;
  Take(policy, "advanced.capture_env_vars", envVars);
  ReadEnvVars(envVars, captureEnvVars);
  Take(policy, "advanced.events.aggregate_process", aggregateProcess);
  Take(policy, "advanced.events.aggregate_network", aggregateNetwork);
  Take(policy, "advanced.events.hidden.emit_diagnostic_fields", emitDiagnosticFields);
  Take(policy, "advanced.events.hidden.log_user_trusted_api_events", logUserTrustedApiEvents);
  // The sections read before this one may need process events too; the caller holds the lock.
  if (fileCapture || networkCapture || NeededElsewhere(parsed)) processCapture = true;

  if (Log::IsEnabled(LogInfo)) {
    NV_LOG(LogInfo, "Read events config:");
    NV_LOG(LogInfo, "    File (capture): %s", YesNo(fileCapture));
    NV_LOG(LogInfo, "    File (send): %s", YesNo(fileSend));
    NV_LOG(LogInfo, "    Network (capture): %s", YesNo(networkCapture));
    NV_LOG(LogInfo, "    Network (send): %s", YesNo(networkSend));
    NV_LOG(LogInfo, "    Process (capture): %s", YesNo(processCapture));
    NV_LOG(LogInfo, "    Process (send): %s", YesNo(processSend));
    NV_LOG(LogInfo, "    Event Capture Mode: %s", captureMode.c_str());
  }
  return StatusCode::Success;
}

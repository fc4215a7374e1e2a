#include "PolicySmallSections.h"

#include <cctype>
#include <string>

#include "Log.h"
#include "PolicyLogging.h"
#include "PolicyResponse.h"
#include "Value.h"

namespace {

void ReadPopup(const Value::Map& policy, Value::Map& response, const char* kind,
               const char* title, bool& enabled, UnicodeString& message) {
  const std::string prefix = std::string("popup.") + kind;
  PolicyLogging::ReadLinuxBool(policy, response, prefix + ".enabled", enabled, true);
  PolicyLogging::ReadLinuxUnicodeString(policy, response, prefix + ".message", message);
  NV_LOG(LogInfo, "%s popup config:", title);
  NV_LOG(LogInfo, "    enabled:  %s", enabled ? "true" : "false");
  NV_LOG(LogInfo, "    message:  %s", message.GetUtf8(true));
}

// strtoul's reading in base 10 without its wraps: blanks and a sign, then the digits, the rest
// ignored. A value beyond 64 bits saturates and a negative one stays negative, so neither can
// land in range.
bool ParseCpuText(const std::string& text, uint64_t& value, bool& negative) {
  size_t at = 0;
  while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) ++at;
  negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  value = 0;
  bool digits = false;
  for (; at < text.size() && isdigit(static_cast<unsigned char>(text[at])); ++at) {
    digits = true;
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return digits;
}

}  // namespace

StatusCode PolicyEndUserNotification::Read(const Value::Map& policy, Value::Map& response,
                                           const ParsedPolicy*, const ArtifactMap&) {
  ReadPopup(policy, response, "malware", "Malware", malwarePopup, malwareMessage);
  ReadPopup(policy, response, "behavior_protection", "Behavior Protection", behaviorPopup,
            behaviorMessage);
  ReadPopup(policy, response, "memory_protection", "Memory Protection", memoryPopup,
            memoryMessage);
  PolicyResponse::SetActionStatus(response, PolicyAction::ConfigureUserNotification,
                                  "Successfully read user notification configuration",
                                  PolicyResponseStatus::Success);
  return StatusCode::Success;
}

StatusCode PolicyFileCache::Read(const Value::Map& policy, Value::Map& response,
                                 const ParsedPolicy*, const ArtifactMap&) {
  PolicyLogging::ReadLinuxU32(policy, response, "advanced.file_cache.file_object_cache_size",
                              maxFileObjects);
  if (maxFileObjects > 10000) maxFileObjects = 10000;
  if (maxFileObjects == 0) maxFileObjects = 1;
  NV_LOG(LogInfo, "File Cache config:");
  NV_LOG(LogInfo, "    Maximum File Objects: %u", maxFileObjects);
  return StatusCode::Success;
}

StatusCode PolicyImpactMonitor::Read(const Value::Map& policy, Value::Map& response,
                                     const ParsedPolicy*, const ArtifactMap&) {
  const std::string prefix = "metrics.noisy_process_";
  PolicyLogging::ReadGlobalU32(policy, response, prefix + "reporting_window_seconds",
                               reportingWindowSeconds);
  PolicyLogging::ReadGlobalU32(policy, response, prefix + "reporting_max_count",
                               reportingMaxCount);
  PolicyLogging::ReadGlobalU32(policy, response, prefix + "reporting_minimum_event_count",
                               reportingMinimumEventCount);
  PolicyLogging::ReadGlobalU32(policy, response, prefix + "tracking_window_seconds",
                               trackingWindowSeconds);
  PolicyLogging::ReadGlobalU32(policy, response, prefix + "tracking_max_count",
                               trackingMaxCount);
  if (trackingWindowSeconds < reportingWindowSeconds) {
    NV_LOG(LogWarning,
           "Invalid noisy process tracking window (%u), must be greater than or equal to the "
           "reporting window (%u), setting tracking window to equal reporting window",
           trackingWindowSeconds, reportingWindowSeconds);
    trackingWindowSeconds = reportingWindowSeconds;
  }
  return StatusCode::Success;
}

StatusCode PolicyAgentComms::Read(const Value::Map& policy, Value::Map& response,
                                  const ParsedPolicy*, const ArtifactMap&) {
  orphanedRemediation = false;
  PolicyLogging::ReadGlobalBool(policy, response, "agent_comms.orphaned.attempt_to_start_agent",
                                orphanedRemediation, true);
  NV_LOG(LogDebug, "Global orphaned Agent remediation: %s",
         orphanedRemediation ? "enabled" : "disabled");
  PolicyLogging::ReadLinuxBool(policy, response, "advanced.agent.orphaned_remediation",
                               orphanedRemediation, true);
  NV_LOG(LogInfo, "Orphaned Agent remediation: %s", orphanedRemediation ? "enabled" : "disabled");
  PolicyLogging::ReadGlobalU32(policy, response, "agent_comms.orphaned.failure_count_threshold",
                               failureCountThreshold);
  PolicyLogging::ReadGlobalU32(policy, response,
                               "agent_comms.orphaned.failure_count_after_agent_start_threshold",
                               failureCountAfterAgentStart);
  if (failureCountThreshold < failureCountAfterAgentStart) {
    failureCountAfterAgentStart = failureCountThreshold;
  }
  return StatusCode::Success;
}

StatusCode PolicyMetadata::Read(const Value::Map& policy, Value::Map& response,
                                const ParsedPolicy*, const ArtifactMap&) {
  serverless = false;
  PolicyLogging::ReadBool(policy, response, "inputs[0].policy.meta.serverless", serverless, true);
  heartbeatIntervalSeconds = 1200;
  PolicyLogging::ReadU32(policy, response, "inputs[0].policy.meta.heartbeatinterval",
                         heartbeatIntervalSeconds, true);
  if (heartbeatIntervalSeconds < 60) heartbeatIntervalSeconds = 60;
  return StatusCode::Success;
}

StatusCode PolicyUtilizationLimits::Read(const Value::Map& policy, Value::Map& response,
                                         const ParsedPolicy*, const ArtifactMap&) {
  std::string text;
  if (PolicyLogging::ReadLinuxString(policy, response, "advanced.utilization_limits.cpu", text,
                                     true) == StatusCode::Success) {
    uint64_t value = 0;
    bool negative = false;
    const bool digits = ParseCpuText(text, value, negative);
    if (!negative && value >= 20 && value <= 100) {
      cpuPercent = static_cast<uint32_t>(value);
    } else if (value == 0 && !digits) {
      PolicyResponse::SetActionStatus(response, PolicyAction::LoadConfig,
                                      "CPU limit invalid, ignoring.",
                                      PolicyResponseStatus::Warning);
    } else {
      PolicyResponse::SetActionStatus(
          response, PolicyAction::LoadConfig,
          "CPU limit out of valid range (" + std::string(negative && value != 0 ? "-" : "") +
              std::to_string(value) + "%), ignoring.",
          PolicyResponseStatus::Warning);
    }
  }
  NV_LOG(LogInfo, "Utilization Limits config:");
  NV_LOG(LogInfo, "    CPU: %u%%", cpuPercent);
  return StatusCode::Success;
}

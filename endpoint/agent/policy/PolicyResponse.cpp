#include "PolicyResponse.h"

#include <map>

#include "Log.h"
#include "Value.h"

namespace PolicyResponse {
namespace {

constexpr const char* kActionNames[] = {
    "load_config",
    "workflow",
    "download_global_artifacts",
    "download_user_artifacts",
    "agent_connectivity",
    "configure_output",
    "configure_malware",
    "configure_diagnostic_malware",
    "detect_process_events",
    "detect_network_events",
    "detect_file_write_events",
    "configure_file_events",
    "configure_network_events",
    "configure_process_events",
    "configure_logging",
    "configure_user_notification",
    "configure_diagnostic_memory_threat",
    "configure_memory_threat",
    "configure_malicious_behavior",
    "configure_diagnostic_malicious_behavior",
    "configure_host_isolation",
    "configure_response_actions",
    "configure_yara_rule_loading",
};

constexpr const char* kStatusNames[] = {"unknown", "success", "unsupported", "warning",
                                        "failure"};

}  // namespace

const std::vector<PolicyAction>& ComponentActions(const std::string& component) {
  static const auto* actions = new std::map<std::string, std::vector<PolicyAction>>{
      {"comms", {PolicyAction::ConfigureOutput}},
      {"fileScore", {PolicyAction::ConfigureMalware, PolicyAction::ConfigureDiagnosticMalware}},
      {"events",
       {PolicyAction::DetectProcessEvents, PolicyAction::DetectNetworkEvents,
        PolicyAction::DetectFileWriteEvents, PolicyAction::ConfigureFileEvents,
        PolicyAction::ConfigureNetworkEvents, PolicyAction::ConfigureProcessEvents}},
      {"endUserNotification", {PolicyAction::ConfigureUserNotification}},
      {"memoryProtection",
       {PolicyAction::ConfigureDiagnosticMemoryThreat, PolicyAction::ConfigureMemoryThreat}},
      {"rulesEngine",
       {PolicyAction::ConfigureMaliciousBehavior,
        PolicyAction::ConfigureDiagnosticMaliciousBehavior}},
      {"hostIsolation", {PolicyAction::ConfigureHostIsolation}},
      {"responseActions", {PolicyAction::ConfigureResponseActions}},
      {"alerts", {PolicyAction::ConfigureYaraRuleLoading}},
  };
  static const std::vector<PolicyAction> kNone;
  const auto found = actions->find(component);
  return found == actions->end() ? kNone : found->second;
}

const char* ActionName(PolicyAction action) {
  const auto index = static_cast<int32_t>(action);
  if (index < 0 || index >= static_cast<int32_t>(std::size(kActionNames))) {
    return "unknown_action";
  }
  return kActionNames[index];
}

const char* StatusName(PolicyResponseStatus status) {
  const auto index = static_cast<int32_t>(status);
  if (index < 0 || index >= static_cast<int32_t>(std::size(kStatusNames))) return "unknown";
  return kStatusNames[index];
}

PolicyResponseStatus StatusFromName(const std::string& name) {
  for (int32_t index = 1; index < static_cast<int32_t>(std::size(kStatusNames)); ++index) {
    if (name == kStatusNames[index]) return static_cast<PolicyResponseStatus>(index);
  }
  NV_LOG(LogError, "Invalid action status: %s", name.c_str());
  return PolicyResponseStatus::Unknown;
}

void SetActionStatus(Value::Map& response, PolicyAction action, const std::string& message,
                     PolicyResponseStatus status) {
  const char* statusText = StatusName(status);
  const char* name = ActionName(action);
  if (static_cast<int32_t>(action) < 0 || static_cast<int32_t>(action) > 22) {
    NV_LOG(LogError, "Unknown action %d", static_cast<int>(action));
  }
  size_t count = 0;
  if (response.GetVectorSize("actions", count) != StatusCode::Success) count = 0;
  bool found = false;
  for (size_t index = 0; index < count && !found; ++index) {
    Value::Map entry;
    std::string entryName;
    if (response.GetMapFromArray("actions", index, entry) != StatusCode::Success ||
        entry.GetString("name", entryName) != StatusCode::Success || entryName != name) {
      continue;
    }
    found = true;
    std::string existingText;
    entry.GetString("status", existingText);
    const PolicyResponseStatus existing = StatusFromName(existingText);
    if (existing != PolicyResponseStatus::Unknown && existing > status) {
      NV_LOG(LogInfo, "Logging but not setting action result, already set to higher status");
      continue;
    }
    std::string text = message;
    if (existing == PolicyResponseStatus::Failure && status == PolicyResponseStatus::Failure) {
      entry.GetString("message", text);
      if (!text.empty() && text.back() != '.') text.push_back('.');
      if (!text.empty()) text.push_back(' ');
      text += message;
    }
    entry.SetString("message", text);
    entry.SetString("status", statusText);
  }
  if (!found) {
    Value::Map entry;
    entry.SetString("message", message);
    entry.SetString("status", statusText);
    entry.SetString("name", name);
    response.AppendMap("actions", entry);
  }
  NV_LOG(LogInfo, "Policy action %s: %s - %s", name, statusText, message.c_str());
}

void SetActionFromError(Value::Map& response, PolicyAction action, const std::string& message,
                        StatusCode status) {
  if (status == StatusCode::Success) {
    SetActionStatus(response, action, message, PolicyResponseStatus::Success);
  } else if (StatusCode::IsWarning(status)) {
    SetActionStatus(response, action, message, PolicyResponseStatus::Warning);
  } else if (status == StatusCode::NotSupported) {
    SetActionStatus(response, action, message, PolicyResponseStatus::Unsupported);
  } else {
    SetActionFailure(response, action, message);
  }
}

void SetActionFailure(Value::Map& response, PolicyAction action, const std::string& message) {
  SetActionStatus(response, action, message, PolicyResponseStatus::Failure);
}

std::string GetActionStatus(const Value::Map& response, PolicyAction action) {
  size_t count = 0;
  if (response.GetVectorSize("actions", count) != StatusCode::Success) return std::string();
  for (size_t index = 0; index < count; ++index) {
    Value::Map entry;
    std::string name;
    if (response.GetMapFromArray("actions", index, entry) != StatusCode::Success ||
        entry.GetString("name", name) != StatusCode::Success || name != ActionName(action)) {
      continue;
    }
    std::string status;
    entry.GetString("status", status);
    return status;
  }
  return std::string();
}

}  // namespace PolicyResponse

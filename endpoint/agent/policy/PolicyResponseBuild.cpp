#include <vector>

#include "Log.h"
#include "PolicyResponse.h"
#include "TraceStatus.h"
#include "Value.h"

namespace PolicyResponse {
namespace {

constexpr int32_t kActionCount = 23;

struct ConfigurationRow {
  const char* name;
  bool production;
  std::vector<int32_t> required;
};

const std::vector<ConfigurationRow>& ConfigurationTable() {
  static const std::vector<ConfigurationRow> rows = {
      {"malware", true, {4, 0, 1, 2, 3, 6, 8, 10, 15}},
      {"malware", false, {0, 1, 2, 3, 7, 8, 10}},
      {"events", true, {4, 0, 1, 2, 3, 8, 10, 9, 11, 12, 13}},
      {"streaming", true, {4, 0, 5, 1}},
      {"host_isolation", true, {4, 20, 0, 1}},
      {"response_actions", true, {21}},
      {"logging", true, {4, 0, 14, 1}},
      {"memory_protection", false, {0, 1, 2, 3, 8, 13, 16, 22}},
      {"memory_protection", true, {4, 17, 13, 2, 3, 1, 0, 8, 22}},
      {"behavior_protection", false, {0, 1, 2, 3, 11, 12, 13, 19}},
      {"behavior_protection", true, {4, 0, 1, 2, 3, 11, 12, 13, 18}},
  };
  return rows;
}

PolicyResponseStatus TakeAction(ActionStatusTable& table, int32_t id) {
  auto found = table.find(id);
  if (found == table.end()) {
    NV_LOG(LogError, "Action %d did not record a result", id);
    return PolicyResponseStatus::Failure;
  }
  found->second.takenUp = true;
  return found->second.status;
}

}  // namespace

bool SetConfigurationStatus(PolicyResponseStatus& status, PolicyResponseStatus actionStatus,
                            const char* configuration, const char* action) {
  const bool named = configuration != nullptr && action != nullptr;
  if (status < actionStatus) {
    status = actionStatus;
    if (named) {
      NV_LOG(LogInfo, "Setting %s to %s because of %s status", configuration,
             StatusName(status), action);
    }
  }
  if (actionStatus != PolicyResponseStatus::Unknown) return false;
  if (status != PolicyResponseStatus::Failure) {
    status = PolicyResponseStatus::Failure;
    if (named) {
      NV_LOG(LogError, "Setting %s to failure because of missing %s status", configuration,
             action);
    }
  }
  return true;
}

StatusCode MapActionsToConfiguration(ActionStatusTable& table,
                                     const std::vector<int32_t>& required,
                                     const std::string& configuration, bool production,
                                     PolicyResponseStatus& overall, Value::Map& document,
                                     const std::vector<int32_t>& optional) {
  Value::Map response, group, own;
  StatusCode status = document.GetOrAddMap("response", response);
  if (status == StatusCode::Success) {
    status = response.GetOrAddMap(production ? "configurations" : "diagnostic", group);
  }
  if (status == StatusCode::Success) status = group.GetOrAddMap(configuration, own);
  if (status != StatusCode::Success) {
    if (production) return StatusCode::Success;
    NV_RETURN_TRACED(status);
  }
  const char* kind = production ? "production" : "diagnostic";
  PolicyResponseStatus configurationStatus = PolicyResponseStatus::Success;
  bool missing = false;
  StatusCode appended = StatusCode::Success;
  auto take = [&](int32_t id, bool isOptional) {
    const char* action = ActionName(static_cast<PolicyAction>(id));
    const PolicyResponseStatus actionStatus = TakeAction(table, id);
    NV_LOG(LogDebug, "MapActionsToConfiguration: %s | %s | %s | %s", kind,
           configuration.c_str(), StatusName(actionStatus), action);
    if (!isOptional || actionStatus != PolicyResponseStatus::Unsupported) {
      if (SetConfigurationStatus(configurationStatus, actionStatus, configuration.c_str(),
                                 action)) {
        missing = true;
      }
      if (production) SetConfigurationStatus(overall, actionStatus, nullptr, nullptr);
    }
    const StatusCode added = own.AppendString("concerned_actions", action);
    if (added != StatusCode::Success) appended = added;
  };
  for (int32_t id : required) take(id, false);
  if (!optional.empty()) {
    NV_LOG(LogDebug, "Optional Actions");
    for (int32_t id : optional) take(id, true);
  }
  own.SetString("status", StatusName(configurationStatus));
  if (production) return StatusCode::Success;
  if (missing) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  if (appended != StatusCode::Success) NV_RETURN_TRACED(appended);
  return StatusCode::Success;
}

StatusCode Build(Value::Map& out, PolicyResponseStatus& overall, const std::string& name,
                 const std::string& id, const std::string& policyVersion,
                 const std::string& version, const Value::Map& recorded) {
  StatusCode result = StatusCode::Success;
  out = Value::Map();
  StatusCode status = out.CopyFrom(recorded);
  if (status != StatusCode::Success) result = status;

  ActionStatusTable table;
  bool anyMissing = false;
  for (int32_t index = 0; index < kActionCount; ++index) {
    const auto action = static_cast<PolicyAction>(index);
    size_t count = 0;
    if (out.GetVectorSize("actions", count) != StatusCode::Success) count = 0;
    bool found = false;
    std::string text;
    for (size_t at = 0; at < count && !found; ++at) {
      Value::Map entry;
      std::string entryName;
      if (out.GetMapFromArray("actions", at, entry) != StatusCode::Success ||
          entry.GetString("name", entryName) != StatusCode::Success ||
          entryName != ActionName(action)) {
        continue;
      }
      found = true;
      status = entry.GetString("status", text);
      if (status != StatusCode::Success) {
        result = status;
        text.clear();
      }
    }
    if (!found) {
      SetActionStatus(out, action, "No action taken", PolicyResponseStatus::Warning);
      text = StatusName(PolicyResponseStatus::Warning);
      anyMissing = true;
    }
    table[index] = ActionStatusEntry{StatusFromName(text), false};
  }
  if (anyMissing) result = StatusCode::InvalidState;

  overall = PolicyResponseStatus::Success;
  for (const ConfigurationRow& row : ConfigurationTable()) {
    MapActionsToConfiguration(table, row.required, row.name, row.production, overall, out, {});
  }
  for (const auto& [index, entry] : table) {
    if (entry.takenUp) continue;
    NV_LOG(LogError, "Action %d was not mapped back to any configurations", index);
    result = StatusCode::UnexpectedFailure;
    break;
  }
  if (overall == PolicyResponseStatus::Unsupported) overall = PolicyResponseStatus::Success;

  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"name", &name},
                                   {"id", &id},
                                   {"version", &version},
                                   {"endpoint_policy_version", &policyVersion}}) {
    status = out.SetString(key, *value);
    if (status != StatusCode::Success) result = status;
  }
  status = out.SetString("status", StatusName(overall));
  if (status != StatusCode::Success) result = status;
  if (result != StatusCode::Success) {
    overall = PolicyResponseStatus::Failure;
    NV_TRACE_CLEANUP(result);
  }
  return result;
}

}  // namespace PolicyResponse

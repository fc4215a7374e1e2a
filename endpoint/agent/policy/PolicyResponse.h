#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "StatusCode.h"

namespace Value {
class Map;
}

// The fixed actions of a policy application whose outcome the policy response reports.
enum class PolicyAction : int32_t {
  LoadConfig = 0,
  Workflow = 1,
  DownloadGlobalArtifacts = 2,
  DownloadUserArtifacts = 3,
  AgentConnectivity = 4,
  ConfigureOutput = 5,
  ConfigureMalware = 6,
  ConfigureDiagnosticMalware = 7,
  DetectProcessEvents = 8,
  DetectNetworkEvents = 9,
  DetectFileWriteEvents = 10,
  ConfigureFileEvents = 11,
  ConfigureNetworkEvents = 12,
  ConfigureProcessEvents = 13,
  ConfigureLogging = 14,
  ConfigureUserNotification = 15,
  ConfigureDiagnosticMemoryThreat = 16,
  ConfigureMemoryThreat = 17,
  ConfigureMaliciousBehavior = 18,
  ConfigureDiagnosticMaliciousBehavior = 19,
  ConfigureHostIsolation = 20,
  ConfigureResponseActions = 21,
  ConfigureYaraRuleLoading = 22,
};

// Ordered by severity: a larger status takes precedence.
enum class PolicyResponseStatus : int32_t {
  Unknown = 0,
  Success = 1,
  Unsupported = 2,
  Warning = 3,
  Failure = 4,
};

namespace PolicyResponse {

const char* ActionName(PolicyAction action);
// The actions the named component's configure step records; empty for a component that
// records none.
const std::vector<PolicyAction>& ComponentActions(const std::string& component);
const char* StatusName(PolicyResponseStatus status);
PolicyResponseStatus StatusFromName(const std::string& name);

// Records an action under "actions" of the response: an equal or more severe status replaces
// the recorded one, a milder one is dropped, and failures join their messages.
void SetActionStatus(Value::Map& response, PolicyAction action, const std::string& message,
                     PolicyResponseStatus status);
// 0 success, below -9999 warning, -106 unsupported, anything else failure.
void SetActionFromError(Value::Map& response, PolicyAction action, const std::string& message,
                        StatusCode status);
void SetActionFailure(Value::Map& response, PolicyAction action, const std::string& message);
// The status text recorded for the action; empty when none.
std::string GetActionStatus(const Value::Map& response, PolicyAction action);

struct ActionStatusEntry {
  PolicyResponseStatus status = PolicyResponseStatus::Unknown;
  bool takenUp = false;
};
// By action id.
using ActionStatusTable = std::map<int32_t, ActionStatusEntry>;

// Raises `status` to the action's; a missing action status (Unknown) makes it a failure and
// answers true. Without names nothing is logged.
bool SetConfigurationStatus(PolicyResponseStatus& status, PolicyResponseStatus actionStatus,
                            const char* configuration, const char* action);

// Writes one configuration's "concerned_actions" and "status" under "response" and, for a
// production one, folds its actions into `overall`. A diagnostic configuration with a missing
// action status answers UnexpectedFailure.
StatusCode MapActionsToConfiguration(ActionStatusTable& table,
                                     const std::vector<int32_t>& required,
                                     const std::string& configuration, bool production,
                                     PolicyResponseStatus& overall, Value::Map& document,
                                     const std::vector<int32_t>& optional);

// The finished response: a copy of `recorded` with every action present (an unrecorded one as
// a warning "No action taken"), the configurations, the policy's identity and the overall
// status. Any non-zero result hands back failure as `overall`.
StatusCode Build(Value::Map& out, PolicyResponseStatus& overall, const std::string& name,
                 const std::string& id, const std::string& policyVersion,
                 const std::string& version, const Value::Map& recorded);

}  // namespace PolicyResponse

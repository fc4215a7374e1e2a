#include "ServiceCommsFunctions.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <utility>

#include "Buffer.h"
#include "EndpointDiagnostics.h"
#include "Entry.h"
#include "InitSystem.h"
#include "InstallPaths.h"
#include "ServiceComms.h"
#include "TraceStatus.h"
#include "Value.h"
#include "VaultConfig.h"
#include "YamlLib.h"

namespace ServiceCommsFunctions {

namespace {

constexpr uint32_t kStatusTimeoutMs = 30000;
constexpr uint32_t kQaStatusTimeoutMs = 35000;
constexpr uint32_t kDiagnosticsTimeoutMs = 60000;
constexpr uint32_t kShortTimeoutMs = 5000;
constexpr uint32_t kHealthCheckTimeoutMs = 60000;
constexpr uint32_t kNoPid = 0xFFFFFFFF;

__attribute__((format(printf, 1, 2))) void Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

struct Action {
  std::string status;
  std::string message;
};

// The members of the service's status reply; an absent member keeps its default.
struct StatusReply {
  bool agentConnected = false;
  uint32_t agentPid = kNoPid;
  std::string appliedStatus;
  std::string appliedId;
  std::string agentPolicyRevision;
  std::string endpointPolicyRevision;
  std::string policyName;
  std::string agentId;
  std::string endpointVersion;
  std::string endpointCommit;
  bool isolated = false;
  std::string snapshot;
  std::string channel;
  std::string manifestType;
  uint32_t updateAge = 0;
  bool hasPolicy = false;
  std::map<std::string, Action> actions;  // by name

  const char* AgentWord() const {
    return agentConnected ? "(HEALTHY) Connected" : "(FAILED) Not connected";
  }
  const char* EndpointWord() const {
    if (!hasPolicy) return "(HEALTHY) Running (no policy)";
    return appliedStatus == "success" ? "(HEALTHY) Running" : "(DEGRADED) Running";
  }
};

void ReadReply(const Value::Map& reply, StatusReply& out) {
  const std::string policy = "policy_response.Zivededi.policy.applied";
  Entry::GetBoolAtPath(reply, "agent_connected", out.agentConnected);
  Entry::GetU32AtPath(reply, "agent_pid", out.agentPid);
  Entry::GetStringAtPath(reply, policy + ".status", out.appliedStatus);
  Entry::GetStringAtPath(reply, policy + ".id", out.appliedId);
  Entry::GetStringAtPath(reply, policy + ".version", out.agentPolicyRevision);
  Entry::GetStringAtPath(reply, policy + ".endpoint_policy_version", out.endpointPolicyRevision);
  Entry::GetStringAtPath(reply, policy + ".name", out.policyName);
  Entry::GetStringAtPath(reply, "policy_response.agent.id", out.agentId);
  Entry::GetStringAtPath(reply, "endpoint_version", out.endpointVersion);
  Entry::GetStringAtPath(reply, "endpoint_commit", out.endpointCommit);
  Entry::GetBoolAtPath(reply, "policy_response.Zivededi.state.isolation", out.isolated);
  Entry::GetStringAtPath(reply, policy + ".artifacts.global.snapshot", out.snapshot);
  Entry::GetStringAtPath(reply, policy + ".artifacts.global.channel", out.channel);
  Entry::GetStringAtPath(reply, policy + ".artifacts.global.manifest_type", out.manifestType);
  Entry::GetU32AtPath(reply, policy + ".artifacts.global.update_age", out.updateAge);

  Value::Map applied;
  if (Entry::GetMapAtPath(reply, policy, applied) != StatusCode::Success) return;
  out.hasPolicy = !applied.IsEmpty();
  size_t count = 0;
  if (applied.GetVectorSize("actions", count) != StatusCode::Success) return;
  for (size_t i = 0; i < count; ++i) {
    Value::Map element;
    if (applied.GetMapFromArray("actions", i, element) != StatusCode::Success) continue;
    std::string name;
    Action action;
    element.GetString("name", name);
    element.GetString("status", action.status);
    element.GetString("message", action.message);
    out.actions[name] = std::move(action);
  }
}

void PrintActions(const StatusReply& status, bool failedOnly) {
  for (const auto& [name, action] : status.actions) {
    if (failedOnly && action.status == "success") continue;
    Print("      - %s: %s\n", name.c_str(), action.status.c_str());
    Print("        - %s\n", action.message.c_str());
  }
}

void PrintHuman(const StatusReply& status) {
  Print("- norvane-agent\n");
  Print("  - status: %s\n", status.AgentWord());
  Print("- norvane-endpoint\n");
  Print("  - status: %s\n", status.EndpointWord());
  if (status.isolated) Print("  - host isolating\n");
  if (!status.hasPolicy) return;
  if (status.channel != "stable") Print("  - artifacts channel: %s\n", status.channel.c_str());
  if (status.manifestType != "stable")
    Print("  - artifacts manifest type: %s\n", status.manifestType.c_str());
  if (status.updateAge != 0) {
    Print("  - artifacts snapshot: %s\n", status.snapshot.c_str());
    Print("  - artifacts update age: %u\n", status.updateAge);
  }
  if (status.appliedStatus == "success") return;
  Print("  - policy\n");
  Print("    - actions:\n");
  PrintActions(status, true);
}

void PrintFull(const StatusReply& status) {
  Print("- norvane-agent\n");
  Print("  - status: %s\n", status.AgentWord());
  if (status.agentConnected) {
    Print("  - info\n");
    Print("    - PID: %u\n", status.agentPid);
  }
  Print("- norvane-endpoint\n");
  Print("  - status: %s\n", status.EndpointWord());
  Print("  - info\n");
  Print("    - version: %s\n", status.endpointVersion.c_str());
  Print("    - commit: %s\n", status.endpointCommit.c_str());
  const char* isolating = status.isolated ? "Yes" : "No";
  if (!status.hasPolicy) {
    Print("  - state\n");
    Print("    - host isolating: %s\n", isolating);
    return;
  }
  Print("    - id: %s\n", status.agentId.c_str());
  Print("  - state\n");
  Print("    - host isolating: %s\n", isolating);
  Print("    - artifacts channel: %s\n", status.channel.c_str());
  Print("    - artifacts manifest type: %s\n", status.manifestType.c_str());
  Print("    - artifacts snapshot: %s\n", status.snapshot.c_str());
  Print("    - artifacts update age: %u\n", status.updateAge);
  Print("  - policy\n");
  Print("    - name: %s\n", status.policyName.c_str());
  Print("    - id: %s\n", status.appliedId.c_str());
  Print("    - revision: %s\n", status.endpointPolicyRevision.c_str());
  Print("    - Agent policy revision: %s\n", status.agentPolicyRevision.c_str());
  Print("    - actions:\n");
  PrintActions(status, false);
}

StatusCode PrintJson(const StatusReply& status) {
  Value::Map document;
  Value::Map agent;
  StatusCode result = document.GetOrAddMap("norvane-agent", agent);
  if (result == StatusCode::Success) result = agent.SetString("status", status.AgentWord());
  if (result == StatusCode::Success && status.agentConnected) {
    Value::Map info;
    result = agent.GetOrAddMap("info", info);
    if (result == StatusCode::Success) result = info.SetU32("pid", status.agentPid);
  }
  Value::Map endpoint, info, state, policy;
  if (result == StatusCode::Success) result = document.GetOrAddMap("norvane-endpoint", endpoint);
  if (result == StatusCode::Success) result = endpoint.SetString("status", status.EndpointWord());
  if (result == StatusCode::Success) result = endpoint.GetOrAddMap("info", info);
  if (result == StatusCode::Success) result = info.SetString("version", status.endpointVersion);
  if (result == StatusCode::Success) result = info.SetString("commit", status.endpointCommit);
  if (result == StatusCode::Success) result = endpoint.GetOrAddMap("state", state);
  if (result == StatusCode::Success) result = state.SetBool("host_isolating", status.isolated);
  if (result == StatusCode::Success) result = endpoint.GetOrAddMap("policy", policy);
  if (result == StatusCode::Success && status.hasPolicy) {
    const std::pair<Value::Map*, std::pair<const char*, const std::string*>> texts[] = {
        {&info, {"id", &status.agentId}},
        {&state, {"artifacts_channel", &status.channel}},
        {&state, {"artifacts_manifest_type", &status.manifestType}},
        {&state, {"artifacts_snapshot", &status.snapshot}},
        {&policy, {"agent_policy_revision", &status.agentPolicyRevision}},
        {&policy, {"revision", &status.endpointPolicyRevision}},
        {&policy, {"name", &status.policyName}},
        {&policy, {"id", &status.appliedId}},
    };
    for (const auto& [map, member] : texts) {
      if (result == StatusCode::Success) result = map->SetString(member.first, *member.second);
    }
    if (result == StatusCode::Success)
      result = state.SetU32("artifacts_update_age", status.updateAge);
    if (result == StatusCode::Success) result = policy.AddVector("actions");
    for (const auto& [name, action] : status.actions) {
      Value::Map entry;
      if (result == StatusCode::Success) result = entry.SetString("name", name);
      if (result == StatusCode::Success) result = entry.SetString("status", action.status);
      if (result == StatusCode::Success) result = entry.SetString("message", action.message);
      if (result == StatusCode::Success) result = policy.AppendMap("actions", entry);
    }
  }
  if (result != StatusCode::Success) NV_RETURN_TRACED(result);
  Print("%s\n", document.ToJson().c_str());
  return StatusCode::Success;
}

}  // namespace

StatusCode GetStatus(Options::StatusOutput output, const std::string& qaParameters) {
  int32_t commandStatus = StatusCode::Undefined;
  std::string replyText;
  const uint32_t timeout = qaParameters.empty() ? kStatusTimeoutMs : kQaStatusTimeoutMs;
  StatusCode sent =
      ServiceComms::SendCommand(timeout, ServiceComms::Status, qaParameters, commandStatus,
                                replyText);
  if (sent != StatusCode::Success) {
    Print("Failure sending Zivededi status message. Send status: %s. Command Status: %s\n",
          StatusCode::GetName(sent), StatusCode::GetName(commandStatus));
    ServiceComms::PrintWhyUnreachable(sent);
    NV_RETURN_TRACED(sent);
  }
  if (commandStatus != StatusCode::Success) {
    Print("Unknown error in retrieving endpoint status.\n");
    NV_RETURN_TRACED(commandStatus);
  }
  Value::Map reply;
  if (reply.ParseJson(replyText, false) != StatusCode::Success) {
    Print("Unknown error in retrieving endpoint status.\n");
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  bool qaResponse = false;
  if (reply.GetBool("qa_response", qaResponse) == StatusCode::Success && qaResponse) {
    Print("%s\n", reply.ToJson().c_str());
    return StatusCode::Success;
  }
  StatusReply status;
  ReadReply(reply, status);
  switch (output) {
    case Options::Full:
      PrintFull(status);
      return StatusCode::Success;
    case Options::Json:
      return PrintJson(status);
    case Options::Human:
    default:
      PrintHuman(status);
      return StatusCode::Success;
  }
}

StatusCode CreateDiagnostics() {
  int32_t commandStatus = StatusCode::Undefined;
  std::string reply;
  StatusCode sent = ServiceComms::SendCommand(kDiagnosticsTimeoutMs, ServiceComms::Diagnostics,
                                              std::string(1, '\0'), commandStatus, reply);
  if (sent != StatusCode::Success) {
    Print("Failure sending Zivededi diagnostics message. Send status: %s. Command Status: %s\n",
          StatusCode::GetName(sent), StatusCode::GetName(commandStatus));
    ServiceComms::PrintWhyUnreachable(sent);
    // No archive was made: the command failed.
    NV_RETURN_TRACED(sent);
  }
  if (commandStatus != StatusCode::Success) {
    Print("Unknown error in creating endpoint diagnostics output. Is endpoint running?\n\n");
    NV_RETURN_TRACED(commandStatus);
  }
  Print("Created endpoint diagnostics output located at %s\n\n", reply.c_str());
  Print("***** WARNING *****\n");
  Print("Created archive may contain plain text credentials.\n");
  Print("Ensure that files in archive are redacted before sharing.\n");
  Print("*******************\n\n");
  return StatusCode::Success;
}

StatusCode SendMetadata() {
  int32_t commandStatus = StatusCode::Undefined;
  std::string reply;
  StatusCode sent = ServiceComms::SendCommand(kShortTimeoutMs, ServiceComms::SendMetadata,
                                              std::string(), commandStatus, reply);
  if (sent != StatusCode::Success || commandStatus != StatusCode::Success) {
    NV_LOG(LogError,
           "Failure sending Zivededi Send Metadata command. Send status: %s. Command Status: %s",
           StatusCode::GetName(sent), StatusCode::GetName(commandStatus));
    ServiceComms::PrintWhyUnreachable(sent);
    NV_RETURN_TRACED(sent != StatusCode::Success ? sent : StatusCode(commandStatus));
  }
  NV_LOG(LogInfo, "Successfully sent Send Metadata command to Zivededi.");
  return StatusCode::Success;
}

StatusCode InspectConfig() {
  std::string redacted, time;
  StatusCode status = EndpointDiagnostics::RedactedStoredConfig(redacted, time);
  if (status != StatusCode::Success) {
    Print("Failure reading endpoint configuration: %s\n", StatusCode::GetName(status));
    const std::string install = InstallLib::GetInstallDirectory();
    if (::access(install.c_str(), F_OK) != 0)
      Print("Zivededi is not installed in %s\n", install.c_str());
    NV_RETURN_TRACED(status);
  }
  Print("%s\n", redacted.c_str());
  Print("\"@timestamp\": %s\n", time.c_str());
  return StatusCode::Success;
}

StatusCode SendStop(bool uninstall) {
  Value::Map request;
  StatusCode status = request.SetBool("uninstall", uninstall);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to pack stop command arguments");
    NV_RETURN_TRACED(status);
  }
  // An OpenRC service is stopped by OpenRC, which would otherwise start it again.
  if (!uninstall && Services::DetectServiceMethod() == InstallLib::Openrc)
    return Openrc::SetServiceEnabled("NorvaneEndpoint", true);
  int32_t commandStatus = StatusCode::Success;
  std::string reply;
  StatusCode sent = ServiceComms::SendCommand(kShortTimeoutMs, ServiceComms::StopService,
                                              request.ToJson(), commandStatus, reply);
  if (sent != StatusCode::Success || commandStatus != StatusCode::Success) {
    NV_LOG(LogError, "Failure sending StopService message. Send status: %s. Command Status: %s",
           StatusCode::GetName(sent), StatusCode::GetName(commandStatus));
    ServiceComms::PrintWhyUnreachable(sent);
    // The service was not asked to stop, or refused: the stop did not happen.
    NV_RETURN_TRACED(sent != StatusCode::Success ? sent : StatusCode(commandStatus));
  }
  return StatusCode::Success;
}

StatusCode SendHealthCheck() {
  const std::string version("\x01\x00\x00\x00", 4);
  int32_t commandStatus = StatusCode::Undefined;
  std::string reply;
  StatusCode sent = ServiceComms::SendCommand(kHealthCheckTimeoutMs, ServiceComms::HealthCheck,
                                              version, commandStatus, reply);
  if (sent != StatusCode::Success) {
    Print("Failure sending HealthCheck message. Send status: %s. \n", StatusCode::GetName(sent));
    NV_LOG(LogError, "Failure sending HealthCheck message. Send status: %s. ",
           StatusCode::GetName(sent));
    ServiceComms::PrintWhyUnreachable(sent);
    NV_RETURN_TRACED(StatusCode::Unreachable);
  }
  return commandStatus;
}

}  // namespace ServiceCommsFunctions

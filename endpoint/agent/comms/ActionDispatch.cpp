// One custom action: authenticate, check the address, acknowledge, then hand it on.
#include <algorithm>
#include <cctype>
#include <ctime>

#include "AgentComms.h"
#include "AgentCommsAck.h"
#include "AgentSignature.h"
#include "AgentStreams.h"
#include "TraceStatus.h"
#include "Value.h"
#include "norvane-agent-client.pb.h"

namespace AgentComms {
namespace {

constexpr const char* kSaveFailed = "Failed to save action; check Zivededi logs for details";
constexpr const char* kSignatureFailed =
    "Failed to validate action signature; check Zivededi logs for details";
constexpr const char* kInvalid = "Failed to validate action; check Zivededi logs for details";

struct Reply {
  const std::string& token;
  const std::string& id;
  ActionsStream* context;

  void Ack() const { WriteActionResponse(token, id, kAck, proto::ActionResponse::SUCCESS, context); }
  void Fail(std::string message) const {
    WriteActionResponse(token, id, MakeErrorAck(message), proto::ActionResponse::FAILED, context);
  }
};

struct Validated {
  StatusCode status = StatusCode::Success;
  bool signatureFailed = false;
  std::string command;
  std::string comment;
  std::string actionId;
  Value::Map action;  // the signed action document
  Value::Map data;    // its "data"
};

StatusCode WaitForAgentId(std::string& agentId) {
  State& state = Comms();
  agentId = Host()->AgentId();
  for (uint32_t waits = 0; agentId.empty(); ++waits) {
    if (waits == state.timings.agentIdWaits || state.wakeEvent.Wait(state.timings.agentIdWaitMs) == WaitEvent::Stopped) {
      NV_LOG(LogError, "Agent ID unknown");
      return StatusCode::RequestedFeatureIsNotConfigured;
    }
    agentId = Host()->AgentId();
  }
  return StatusCode::Success;
}

StatusCode Validate(const proto::ActionRequest& request, Validated& out) {
  Value::Map params;
  StatusCode status = params.ParseJson(request.params());
  if (status != StatusCode::Success) return status;
  if (!params.Contains("signed")) {
    NV_LOG(LogDebug, "Rejecting unsigned action");
    return StatusCode::TheObjectIsNotSigned;
  }
  const std::string key = GetVerificationKey();
  if (key.empty()) {
    NV_LOG(LogDebug, "Missing verification key to validate action signature");
    return StatusCode::InvalidPublicKey;
  }
  status = VerifySigned(key, params, out.action, false);
  if (status != StatusCode::Success) {
    NV_LOG(LogInfo, "Response action signature verification failed");
    out.signatureFailed = true;
    return status;
  }
  size_t count = 0;
  status = out.action.GetVectorSize("agents", count);
  if (status != StatusCode::Success) return status;
  std::string agentId;
  status = WaitForAgentId(agentId);
  if (status != StatusCode::Success) return status;
  bool addressed = false;
  for (size_t i = 0; i < count && !addressed; ++i) {
    std::string agent;
    status = out.action.GetArrayString("agents", i, agent);
    if (status != StatusCode::Success) return status;
    addressed = agent == agentId;
  }
  if (!addressed) {
    NV_LOG(LogDebug, "Ignoring action");
    return StatusCode::TheMessageIsIgnored;
  }
  std::string type;
  if (out.action.GetString("type", type) == StatusCode::Success) {
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    if (type == "unenroll" || type == "upgrade") {
      out.command = type;
      return StatusCode::Success;
    }
  }
  status = out.action.GetMap("data", out.data);
  if (status != StatusCode::Success) return status;
  status = out.data.GetString("command", out.command);
  if (status != StatusCode::Success) return status;
  out.data.GetString("comment", out.comment);
  return params.GetString("id", out.actionId);
}

// Parameters count only in their own type: a text "5" is no timeout.
bool TypedEntry(const Value::Map& map, const char* key, Value::Type type) {
  const auto* value = map.Entries().Find(key);
  return value != nullptr && *value && (*value)->GetType() == type;
}

bool ReadText(const Value::Map& map, const char* key, std::string& out) {
  return TypedEntry(map, key, Value::Type::String) && map.GetString(key, out) == StatusCode::Success;
}

bool ReadU64(const Value::Map& map, const char* key, uint64_t& out) {
  return TypedEntry(map, key, Value::Type::U64) && map.GetU64(key, out) == StatusCode::Success;
}

bool ReadResponseParameters(const Validated& v, ResponseActionCall& call) {
  const std::string& command = v.command;
  if (command == "running-processes") return true;
  Value::Map parameters;
  if (v.data.GetMap("parameters", parameters) != StatusCode::Success) {
    NV_LOG(LogError, "Parameters are required for command [%s], ignoring it", command.c_str());
    return false;
  }
  auto mandatoryText = [&](const char* key, std::string& out) {
    if (ReadText(parameters, key, out)) return true;
    NV_LOG(LogError, "Mandatory parameter [%s] for command [%s] not found", key, command.c_str());
    return false;
  };
  auto optionalFlag = [&](const char* key, bool& out) {
    if (TypedEntry(parameters, key, Value::Type::Bool) && parameters.GetBool(key, out) == StatusCode::Success) return;
    out = false;
    NV_LOG(LogDebug, "Optional parameter [%s] for command [%s] not found, using false", key, command.c_str());
  };
  if (command == "kill-process" || command == "suspend-process") {
    const bool havePid = ReadU64(parameters, "pid", call.pid);
    const bool haveEntity = ReadText(parameters, "entity_id", call.entityId);
    optionalFlag("tree", call.tree);
    optionalFlag("skip_critical_process", call.skipCriticalProcess);
    if (!havePid && !haveEntity) {
      NV_LOG(LogError, "pid or entity_id parameter is required for command [%s], ignoring it", command.c_str());
      return false;
    }
    return true;
  }
  if (command == "execute") {
    const bool haveCommand = mandatoryText("command", call.commandLine);
    const bool haveTimeout = ReadU64(parameters, "timeout", call.timeout);
    if (!haveTimeout)
      NV_LOG(LogError, "Mandatory parameter [%s] for command [%s] not found", "timeout", command.c_str());
    return haveCommand && haveTimeout;
  }
  return mandatoryText("path", call.path);  // get-file, scan
}

void HostIsolation(const Reply& reply, const Validated& v, int64_t received) {
  const std::shared_ptr<AgentHost> host = Host();
  std::string error;
  if (host->RecordIsolation(v.data, v.command) != StatusCode::Success) {
    error = kSaveFailed;
    reply.Fail(kSaveFailed);
  } else {
    reply.Ack();
  }
  Value::Map status;
  const StatusCode applied = host->ReapplyPolicy(status);
  if (applied != StatusCode::Success) {
    NV_LOG(LogDebug, "Failed to apply policy [%s].", StatusCode::GetName(applied));
    if (error.empty()) error = "Failed to apply action; check Zivededi logs for details";
  } else {
    std::string outcome;
    status.GetAtPath("Zivededi.policy.applied.response.configurations.host_isolation.status", outcome);
    if (outcome == "failure")
      error = "Failed to apply action; check Zivededi status for details";
    else if (outcome != "success")
      error = "Failed to apply action; check Zivededi logs for details";
  }
  const ActionResponseReport report{v.command, v.comment, v.actionId, received,
                                    ActionResultCode(v.command, error.empty()), error};
  Value::Map document;
  if (BuildActionResponseDocument(report, document) != StatusCode::Success) {
    NV_LOG(LogError, "Failed to create action response for %s, this will cause the action to remain pending",
           v.actionId.c_str());
    return;
  }
  host->SendDocument(document);
}

void Seal(const Reply& reply, const std::string& command) {
  const bool unenroll = command == "unenroll";
  NV_LOG(LogInfo, "%s", unenroll ? "Received unenroll action" : "Received upgrade action");
  std::lock_guard configuration(Comms().configurationLock);
  const std::shared_ptr<AgentHost> host = Host();
  const StatusCode status = unenroll ? host->SealConfig("{\"state\":\"unenrolled\"}", false)
                                     : host->SealConfig("{\"state\":\"upgrading\"}", true);
  if (status == StatusCode::Success) return reply.Ack();
  if (status == StatusCode::ReadOnly) {
    std::string stored;
    host->ReadConfigText(stored);
    if (unenroll)
      NV_LOG(LogWarning, "Received unenroll action but config is already sealed: %s", stored.c_str());
    else
      NV_LOG(LogWarning, "Received upgrage action but config is already sealed: %s", stored.c_str());
    return reply.Ack();
  }
  NV_LOG(LogError, "%s", unenroll ? "Unable to invalidate config for unenroll" : "Unable to invalidate config for upgrade");
  reply.Fail(unenroll ? "Action failed. Zivededi remains protected." : "Upgrade action failed. Zivededi remains protected.");
}

}  // namespace

void DispatchAction(const std::string& token, const proto::ActionRequest& request, ActionsStream* context) {
  const int64_t received = static_cast<int64_t>(time(nullptr));
  const Reply reply{token, request.id(), context};
  Validated v;
  v.status = Validate(request, v);
  if (v.status != StatusCode::Success && v.command != "metadata") {
    NV_LOG(LogError, "Rejecting action because of data failure: %s", StatusCode::GetName(v.status));
    return reply.Fail(v.signatureFailed ? kSignatureFailed : kSaveFailed);
  }
  const std::string& command = v.command;
  const std::shared_ptr<AgentHost> host = Host();
  if (command == "isolate" || command == "unisolate" || command == "release") return HostIsolation(reply, v, received);
  if (command == "unenroll" || command == "upgrade") return Seal(reply, command);
  if (command == "metadata") {
    host->RequestMetadata();
    return reply.Ack();
  }
  ResponseActionCall call;
  call.command = command;
  call.comment = v.comment;
  call.actionId = v.actionId;
  call.receivedTime = received;
  if (command == "upload") {
    call.valid = host->CheckUpload(v.data, call) == StatusCode::Success;
    if (call.valid)
      reply.Ack();
    else
      reply.Fail(kInvalid);
    return host->RunUpload(v.data, call);
  }
  static const char* const kResponseActions[] = {"kill-process", "suspend-process", "running-processes",
                                                 "execute", "get-file", "scan"};
  if (std::find(std::begin(kResponseActions), std::end(kResponseActions), command) == std::end(kResponseActions)) {
    NV_LOG(LogError, "Received unexpected or malformed action [%s], ignoring it", command.c_str());
    return reply.Fail("Action is unsupported");
  }
  call.valid = ReadResponseParameters(v, call);
  if (call.valid)
    reply.Ack();
  else
    reply.Fail(kInvalid);
  host->RunResponseAction(call);
}

}  // namespace AgentComms

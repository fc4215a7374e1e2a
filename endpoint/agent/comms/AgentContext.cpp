#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <cstdio>

#include "AgentComms.h"
#include "AgentStreams.h"
#include "Environment.h"
#include "TraceStatus.h"
#include "norvane-agent-client.pb.h"

namespace AgentComms {
namespace {

const char* UnitTypeName(int32_t type) { return type == proto::OUTPUT ? "OUTPUT" : "INPUT"; }

// The commit of the build banner, which ends in ", commit: <hash>".
std::string BuildHash() {
  const std::string banner = Environment::GetBuildBanner();
  const size_t at = banner.rfind("commit: ");
  return at == std::string::npos ? std::string() : banner.substr(at + 8);
}

}  // namespace

AgentConnectionInfo& AgentConnectionInfo::Instance() {
  static auto* info = new AgentConnectionInfo();
  return *info;
}

AgentConnectionInfo::AgentConnectionInfo() { Reset(); }
AgentConnectionInfo::~AgentConnectionInfo() = default;

void AgentConnectionInfo::Reset() {
  WriteLocked locked(lock);
  startUpInfo = std::make_unique<proto::StartUpInfo>();
  inputUnit = std::make_unique<proto::UnitExpected>();
  outputUnit = std::make_unique<proto::UnitExpected>();
  featuresIdx = 0;
  fqdnEnabled = false;
  forceReprocess = false;
}

std::string AgentConnectionInfo::Token() {
  ReadLocked locked(lock);
  return startUpInfo->token();
}

AgentContext::AgentContext(std::string token)
    : token_(std::move(token)), lastExpected_(std::make_unique<proto::CheckinExpected>()) {}
AgentContext::~AgentContext() = default;

std::string AgentContext::StateName(int32_t state) {
  static constexpr const char* kNames[] = {"STARTING", "CONFIGURING", "HEALTHY", "DEGRADED",
                                           "FAILED",   "STOPPING",    "STOPPED"};
  if (state < 0 || state > 6) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return {};
  }
  return kNames[state];
}

StatusCode AgentContext::ReportState(const std::string& message) {
  if (token_.empty()) NV_RETURN_TRACED(StatusCode::NotInitialized);
  if (Comms().stopping) NV_RETURN_TRACED(StatusCode::Canceled);
  const int32_t state = Host()->PolicyState();
  if (state < 0 || state > 5) {
    NV_LOG(LogDebug, "Unable to report invalid state.");
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  }
  const StatusCode status = SendCheckinObserved({state, state}, message);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

void AgentContext::CopyLastExpected(proto::CheckinExpected& out) {
  ReadLocked locked(expectedLock_);
  out = *lastExpected_;
}

void AgentContext::SetLastExpected(const proto::CheckinExpected& message) {
  WriteLocked locked(expectedLock_);
  *lastExpected_ = message;
}

StatusCode BuildCheckinObserved(AgentContext& context, StatePair state, const std::string& message,
                                proto::CheckinObserved& observed) {
  if (context.Token().empty()) NV_RETURN_TRACED(StatusCode::NotInitialized);
  proto::CheckinExpected expected;
  context.CopyLastExpected(expected);
  int32_t code = FirstCheckinError();
  if (code != 0) {
    state = {proto::DEGRADED, proto::DEGRADED};
    NV_LOG(LogWarning, "Zivededi is setting status to %s, reason: %s",
           AgentContext::StateName(state.unitState).c_str(), StatusCode::GetName(code));
  } else if (state.policyState != proto::HEALTHY) {
    NV_LOG(LogWarning, "Zivededi is setting status to %s, reason: Policy Application Status",
           AgentContext::StateName(state.unitState).c_str());
    // A state degraded by the policy carries the application's failure, not "Success".
    if (state.policyState == proto::DEGRADED || state.policyState == proto::FAILED) {
      code = Host()->PolicyFailure();
    }
  }
  char text[256];
  snprintf(text, sizeof text, "{\"error\": { \"code\": %d, \"message\": \"%s\" } }", code,
           StatusCode::GetName(code));
  google::protobuf::Struct payload;
  if (!google::protobuf::util::JsonStringToMessage(text, &payload).ok()) payload.Clear();

  observed.Clear();
  observed.set_token(context.Token());
  observed.mutable_version_info()->set_name("Zivededi");
  observed.mutable_version_info()->set_build_hash(BuildHash());
  observed.set_pid(static_cast<uint64_t>(getpid()));
  NV_LOG(LogDebug, "== Sending CheckinObserved to agent ==");
  NV_LOG(LogDebug, "  name:    Zivededi");
  NV_LOG(LogDebug, "  pid:    %lu", static_cast<unsigned long>(getpid()));
  NV_LOG(LogDebug, "  version: %s", Environment::GetVersion().c_str());
  NV_LOG(LogDebug, "  payload:");
  NV_LOG(LogDebug, "    error_code:   %d", code);
  NV_LOG(LogDebug, "    error_string: %s", StatusCode::GetName(code));
  NV_LOG(LogDebug, "  units:");
  for (const proto::UnitExpected& unit : expected.units()) {
    proto::UnitObserved* out = observed.add_units();
    if (out == nullptr) NV_RETURN_TRACED(StatusCode::OutOfMemory);
    out->set_id(unit.id());
    out->set_type(unit.type());
    out->set_config_state_idx(unit.config_state_idx());
    out->set_state(unit.state() == proto::STOPPED ? proto::STOPPED
                                                  : static_cast<proto::State>(state.unitState));
    out->set_message(message);
    *out->mutable_payload() = payload;
    NV_LOG(LogDebug, "    %s:", UnitTypeName(unit.type()));
    NV_LOG(LogDebug, "      id:    %s", unit.id().c_str());
    NV_LOG(LogDebug, "      state: %s", AgentContext::StateName(out->state()).c_str());
    NV_LOG(LogDebug, "      message: %s", message.c_str());
  }
  observed.set_features_idx(expected.features_idx());
  return StatusCode::Success;
}

void ReplaceStream(int kind, std::shared_ptr<AgentStream> context) {
  State& state = Comms();
  std::lock_guard locked(state.streamsLock);
  if (auto found = state.streams.find(kind); found != state.streams.end()) {
    found->second->Cancel();
    state.streams.erase(found);
  }
  if (state.stopping) {
    context->Cancel();
    return;
  }
  state.streams[kind] = std::move(context);
}

void CancelStream(int kind) {
  State& state = Comms();
  std::lock_guard locked(state.streamsLock);
  if (auto found = state.streams.find(kind); found != state.streams.end()) {
    found->second->Cancel();
    state.streams.erase(found);
  }
}

std::shared_ptr<AgentStream> FindStream(int kind) {
  State& state = Comms();
  std::lock_guard locked(state.streamsLock);
  auto found = state.streams.find(kind);
  return found == state.streams.end() ? nullptr : found->second;
}

void WriteActionResponse(const std::string& token, const std::string& id, const std::string& result,
                         int32_t status, ActionsStream* context) {
  proto::ActionResponse response;
  response.set_token(token);
  response.set_id(id);
  response.set_result(result);
  response.set_status(static_cast<proto::ActionResponse::Status>(status));
  if (context == nullptr || !context->Write(response))
    NV_LOG(LogWarning, "Failed to write ActionResponse.");
}

}  // namespace AgentComms

// One CheckinExpected into the stored and applied endpoint configuration.
#include <google/protobuf/util/message_differencer.h>

#include <cstdio>

#include "AgentComms.h"
#include "AgentGlobals.h"
#include "AgentSignature.h"
#include "AgentStreams.h"
#include "GrpcLib.h"
#include "KDSEvent.h"
#include "KDSUtilities.h"
#include "PlatformTime.h"
#include "PolicyConfig.h"
#include "Stopwatch.h"
#include "TraceStatus.h"
#include "Value.h"
#include "norvane-agent-client.pb.h"

namespace AgentComms {
namespace {

const char* LogLevelText(int32_t level) {
  switch (level) {
    case proto::ERROR: return "error";
    case proto::WARN: return "warning";
    case proto::INFO: return "info";
    case proto::DEBUG: return "debug";
    case proto::TRACE: return "trace";
  }
  return nullptr;
}

StatusCode Report(AgentContext& context) {
  const StatusCode status = context.ReportState(AppliedPolicyMessage());
  if (status == StatusCode::WriteFailed) {
    NV_LOG(LogWarning, "Agent state stream is closed. Unable to report applied policy %s.",
           AppliedPolicyState::Get().policyId.c_str());
    return StatusCode::WriteFailed;
  }
  return StatusCode::Success;
}

StatusCode Shutdown(AgentContext& context) {
  NV_LOG(LogInfo, "Checkin v2 asking for shutdown, aborting policy application");
  if (context.Token().empty() || Comms().stopping) {
    NV_TRACE_CLEANUP(StatusCode::Canceled);
    return StatusCode::Success;
  }
  Host()->SetPolicyState(proto::STOPPING);
  if (context.ReportState("Received shutdown") == StatusCode::WriteFailed)
    NV_LOG(LogWarning, "Agent state stream is closed. Unable to report shutdown.");
  NV_LOG(LogInfo, "Received a shutdown request from Agent.");
  context.Event().Wait(Comms().timings.shutdownReportMs);
  Host()->RequestShutdown();
  return StatusCode::Success;
}

StatusCode RefuseOversized(AgentContext& context, const proto::CheckinExpected& message, size_t size) {
  char text[160];
  snprintf(text, sizeof text, "Refusing configuration from agent: %zu bytes exceed the limit of %zu bytes", size,
           kMaxExpectedConfigBytes);
  NV_LOG(LogError, "%s", text);
  // The units are kept without their configurations, so the report names them.
  proto::CheckinExpected units = message;
  for (proto::UnitExpected& unit : *units.mutable_units()) unit.clear_config();
  context.SetLastExpected(units);
  if (context.SendCheckinObserved({proto::FAILED, proto::FAILED}, text) == StatusCode::WriteFailed)
    NV_LOG(LogWarning, "Agent state stream is closed. Unable to report the refused configuration.");
  NV_RETURN_TRACED(StatusCode::TooBig);
}

// Takes the first INPUT and OUTPUT units into the cache; true when a cached config changed.
StatusCode ScanUnits(const proto::CheckinExpected& message, bool& changed) {
  AgentConnectionInfo& cache = AgentConnectionInfo::Instance();
  bool seen[2] = {false, false};
  NV_LOG(LogDebug, "== CheckinExpected received from agent ==");
  for (const proto::UnitExpected& unit : message.units()) {
    NV_LOG(LogDebug, "  %s:", unit.type() == proto::OUTPUT ? "OUTPUT" : "INPUT");
    NV_LOG(LogDebug, "    id:    %s", unit.id().c_str());
    NV_LOG(LogDebug, "    state: %s", AgentContext::StateName(unit.state()).c_str());
  }
  for (const proto::UnitExpected& unit : message.units()) {
    if (unit.state() == proto::STOPPED) continue;
    if (unit.type() != proto::INPUT && unit.type() != proto::OUTPUT)
      NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    const bool input = unit.type() == proto::INPUT;
    if (seen[unit.type()]) {
      NV_LOG(LogError, "Unexpected %s configuration unit encountered (id: %s), skipping",
             input ? "INPUT" : "OUTPUT", unit.id().c_str());
      continue;
    }
    seen[unit.type()] = true;
    proto::UnitExpected& cached = input ? *cache.inputUnit : *cache.outputUnit;
    if (!unit.config().has_source()) {
      NV_LOG(LogDebug, "%s", input ? "Zivededi input config has not changed, using the cached input"
                             : "Zivededi output config has not changed, using the cached output");
      continue;
    }
    if (!google::protobuf::util::MessageDifferencer::Equals(unit.config(), cached.config())) {
      cached = unit;
      NV_LOG(LogDebug, "%s", input ? "Zivededi input config has changed"
                             : "Zivededi received a new output configuration");
      changed = true;
    }
  }
  return StatusCode::Success;
}

StatusCode BuildDocument(Value::Map& document) {
  AgentConnectionInfo& cache = AgentConnectionInfo::Instance();
  Value::Map input;
  StatusCode status = GrpcLib::StructToDocument(cache.inputUnit->config().source(), input);
  if (status != StatusCode::Success) return status;
  Value::Map moved;
  if (input.GetMap("queue", moved) == StatusCode::Success) {
    Value::Map queue;
    queue.CopyFrom(moved);
    input.Remove("queue");
    document.MoveMapIn("queue", queue);
  }
  if (input.GetMap("hubrik", moved) == StatusCode::Success) {
    const char* level = LogLevelText(cache.inputUnit->log_level());
    if (level == nullptr) NV_RETURN_TRACED(StatusCode::InvalidConfiguration);
    Value::Map hubrik;
    hubrik.CopyFrom(moved);
    input.Remove("hubrik");
    status = SetPath(hubrik, "agent.logging.level", true, level);
    if (status != StatusCode::Success) return status;
    document.MoveMapIn("hubrik", hubrik);
  }
  std::string revision;
  if (input.GetAtPath("policy.revision", revision) == StatusCode::Success) {
    document.SetString("revision", revision);
    ClearPath(input, "policy.revision");
  }
  document.AppendMap("inputs", input);
  Value::Map output;
  status = GrpcLib::StructToDocument(cache.outputUnit->config().source(), output);
  if (status != StatusCode::Success) return status;
  Value::Map outputs;
  outputs.MoveMapIn(cache.outputUnit->config().type(), output);
  document.MoveMapIn("output", outputs);
  document.SetU64("features_idx", cache.featuresIdx);
  return SetPathBool(document, "features.fqdn.enabled", true, cache.fqdnEnabled);
}

// Drops what the comparison ignores; returns the revision.
std::string Normalise(Value::Map& document) {
  std::string revision;
  document.GetString("revision", revision);
  document.Remove("revision");
  document.Remove("features_idx");
  SetPath(document, "inputs[0].signed.signature", false, "");
  return revision;
}

// The policy in force stays; only its response names the new revision. Empty without a stored
// response.
Value::Map ReviseResponse(const std::string& revision, Stopwatch& watch) {
  PolicyConfig::StoredPolicyResponse response = PolicyConfig::GetStoredPolicyResponse();
  if (response.document.IsEmpty()) return {};
  Value::Map& document = response.document;
  KDSEvent::SetId(document);
  timespec now{};
  PlatformTime::GetRealTime(now);
  Timestamp::SetTimestamp(document, now.tv_sec, static_cast<uint64_t>(now.tv_nsec));
  KDSEvent::SetCreated(document, now.tv_sec, static_cast<uint64_t>(now.tv_nsec));
  SetPath(document, "Zivededi.policy.applied.version", false, revision);
  watch.Stop();
  PolicyConfig::StorePolicyResponse(document, watch.ElapsedMs());
  return std::move(document);
}

StatusCode UpdateRevision(const std::string& revision) {
  Stopwatch watch;
  watch.Start();
  const std::shared_ptr<AgentHost> host = Host();
  // No application may store its configuration or response between these writes.
  StatusCode status = PolicyConfig::AcquireApplyLock(false);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  Value::Map stored;
  status = host->LoadStoredConfig(stored);
  if (status == StatusCode::Success) {
    stored.SetString("revision", revision);
    const std::string text = stored.ToJson();
    status = text.empty() ? StatusCode(StatusCode::ExternalFailure) : host->StoreConfig(text);
  }
  if (status != StatusCode::Success) {
    PolicyConfig::ReleaseApplyLock();
    NV_RETURN_TRACED(status);
  }
  const Value::Map response = ReviseResponse(revision, watch);
  AppliedPolicyState applied = AppliedPolicyState::Get();
  applied.agentRevision = revision;
  AppliedPolicyState::Set(applied);
  PolicyConfig::ReleaseApplyLock();
  if (!response.IsEmpty()) {
    NV_LOG(LogInfo, "Sending endpoint policy response, reason: agent config revision changed");
    host->SendDocument(response);
  }
  return StatusCode::Success;
}

StatusCode Apply(AgentContext& context, Value::Map& document) {
  State& state = Comms();
  const std::shared_ptr<AgentHost> host = Host();
  std::lock_guard configuration(state.configurationLock);
  std::string nextKey;
  StatusCode status = StatusCode::Success;
  if (host->ConfigSealed()) {
    NV_LOG(LogError, "Rejecting policy while config is sealed");
    status = StatusCode::InvalidState;
  } else {
    Value::Map input;
    status = document.GetMapFromArray("inputs", 0, input);
    Value::Map data;
    if (status == StatusCode::Success) status = VerifySigned(GetVerificationKey(), input, data, true);
    if (status == StatusCode::Success) status = SigningKeyOf(data, nextKey);
    if (status != StatusCode::Success)
      NV_LOG(LogDebug, "Rejecting policy with invalid signature, error: %s", StatusCode::GetName(status));
  }
  if (status != StatusCode::Success) {
    const std::string reason = host->ConfigSealed()
                                   ? std::string("config is sealed")
                                   : std::string("signature verification failed: ") +
                                         StatusCode::GetName(status);
    NV_LOG(LogError, "Not applying config from agent because %s", reason.c_str());
    // The agent learns why, instead of seeing the unit wait in its last state.
    if (context.SendCheckinObserved({proto::FAILED, proto::FAILED},
                                    "Configuration refused: " + reason) == StatusCode::WriteFailed)
      NV_LOG(LogWarning, "Agent state stream is closed. Unable to report the refused config.");
    return status;
  }
  if (context.Token().empty()) NV_RETURN_TRACED(StatusCode::NotInitialized);
  if (state.stopping) NV_RETURN_TRACED(StatusCode::Canceled);

  bool readOnly = false;
  // The signature stays: the policy core checks the stored copy again whenever it applies it.
  const std::string text = document.ToJson();
  StatusCode result = text.empty() ? StatusCode(StatusCode::ExternalFailure) : StatusCode(StatusCode::Success);
  if (result == StatusCode::Success) result = host->StoreConfig(text);
  if (result == StatusCode::Success) {
    NV_LOG(LogInfo, "Wrote config file received from agent");
    if (host->ApplyStoredConfig() != StatusCode::Success)
      NV_LOG(LogError, "Failed to apply new policy from Agent.");
  } else if (result == StatusCode::ReadOnly) {
    NV_LOG(LogInfo, "Ignoring received policy change until the upgrade or unenroll is complete.");
    state.wakeEvent.Wait(50);
    readOnly = true;
    result = StatusCode::Success;
  } else {
    NV_LOG(LogError, "Did not apply new policy from Agent because it could not be saved to disk");
  }
  // Before the report: the agent may send actions signed under this configuration as soon as it
  // reads that the configuration is applied. A configuration that names no key must not switch
  // signature checking off for the next one.
  if (result == StatusCode::Success && !nextKey.empty()) SetVerificationKey(nextKey);
  // Kept after every accepted configuration, so that one naming no key does not leave the next
  // start checking nothing.
  const std::string kept = GetVerificationKey();
  if (result == StatusCode::Success && !kept.empty() &&
      host->KeepVerificationKey(kept) != StatusCode::Success)
    NV_LOG(LogError, "Failed to keep the configuration's verification key");
  if (!readOnly && Report(context) == StatusCode::WriteFailed && result == StatusCode::Success)
    result = StatusCode::WriteFailed;
  return result;
}

}  // namespace

StatusCode ProcessCheckinExpected(AgentContext& context, const proto::CheckinExpected& message) {
  if (context.Token().empty()) NV_RETURN_TRACED(StatusCode::NotInitialized);
  if (Comms().stopping) NV_RETURN_TRACED(StatusCode::Canceled);
  if (message.units_size() == 0) NV_RETURN_TRACED(StatusCode::InvalidConfiguration);
  const size_t size = message.ByteSizeLong();
  if (size > kMaxExpectedConfigBytes) return RefuseOversized(context, message, size);
  context.SetLastExpected(message);
  for (const proto::UnitExpected& unit : message.units()) {
    if (unit.state() == proto::STOPPING) return Shutdown(context);
  }
  bool changed = false;
  StatusCode status = ScanUnits(message, changed);
  if (status != StatusCode::Success) return status;

  AgentConnectionInfo& cache = AgentConnectionInfo::Instance();
  const bool fqdn = message.features().fqdn().enabled();
  if (message.features_idx() != cache.featuresIdx) {
    NV_LOG(LogDebug, "Features index has changed:");
    NV_LOG(LogDebug, "  idx: %lu -> %lu", static_cast<unsigned long>(cache.featuresIdx),
           static_cast<unsigned long>(message.features_idx()));
    NV_LOG(LogDebug, "  fqdn: %s -> %s", cache.fqdnEnabled ? "enabled" : "disabled",
           fqdn ? "enabled" : "disabled");
    cache.featuresIdx = message.features_idx();
    cache.fqdnEnabled = fqdn;
    cache.forceReprocess = false;
  } else if (!cache.forceReprocess.exchange(false) && !changed) {
    if (Host()->ConfigSealed())
      NV_LOG(LogWarning, "Expected configuration matches runtime config, but config is sealed for upgrade");
    else
      NV_LOG(LogDebug, "Expected configuration matches installed config, no action necessary");
    NV_LOG(LogDebug, "Configuration has not changed, not reporting out of cycle state to agent");
    return StatusCode::Success;
  }

  Value::Map document;
  status = BuildDocument(document);
  if (status != StatusCode::Success) return status;

  Value::Map fresh;
  fresh.CopyFrom(document);
  Value::Map stored;
  if (Host()->LoadStoredConfig(stored) != StatusCode::Success) {
    NV_LOG(LogWarning, "Failed to read current config from vault; treating config as changed");
    stored.Clear();
  }
  const std::string newRevision = Normalise(fresh);
  const std::string oldRevision = Normalise(stored);
  if (fresh.Compare(stored) != 0) {
    NV_LOG(LogInfo, "Received new configuration from agent, building new config");
    status = Apply(context, document);
    if (status != StatusCode::Success) return status;
  } else if (newRevision != oldRevision) {
    NV_LOG(LogInfo, "Received new configuration from agent, only revision changed %s -> %s",
           oldRevision.c_str(), newRevision.c_str());
    (void)UpdateRevision(newRevision);
  }
  return Report(context);
}

}  // namespace AgentComms

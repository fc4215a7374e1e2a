#include "PolicyConfig.h"

#include <ctime>

#include "AgentGlobals.h"
#include "KDS.h"
#include "KDSEvent.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "PlatformTime.h"
#include "PolicyConfigState.h"
#include "TraceStatus.h"
#include "Value.h"
#include "Zivededi.h"

namespace PolicyConfig {

const char* const kComponentOrder[kComponentCount] = {
    "logging",       "qa",          "alerts",          "comms",
    "agentComms",    "diz",         "events",          "fileCache",
    "fileScore",     "endUserNotification", "utilizationLimits", "rulesEngine",
    "hostIsolation", "memoryProtection", "responseActions", "metadata",
    "cloudServices", "impactMonitor",
};

namespace {

// Set while this thread holds the apply lock: a configure step that asks for another
// application would otherwise wait on itself.
thread_local bool tApplying = false;

constexpr DocumentKind kPolicyResponseKind = 11;

StatusCode RefuseRegistration(const std::string& section, StatusCode status) {
  NV_TRACE_SET(status);
  NV_LOG(LogError, "Failed to register configuration callback for %s: %d", section.c_str(),
         static_cast<int>(status));
  return status;
}

void BuildStatusDocument(Value::Map& result, Value::Map& document) {
  Value::Map zivededi, policy;
  document.GetOrAddMap("Zivededi", zivededi);
  zivededi.GetOrAddMap("policy", policy);
  policy.SetMap("applied", result);
  StatusCode status = KDS::WriteStampedEnvelope(document, kPolicyResponseKind);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  status = Zivededi::AddPolicyArtifacts(document);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  KDS::WriteEndpointState(document);
}

// The caller holds the apply lock.
StatusCode ApplyParsedPolicy(const uint64_t* unitReference, const std::string& previousVersion,
                             uint32_t previousInterval, bool initial) {
  PolicyConfigState& state = State();
  const uint64_t startUs = PlatformTime::GetMonotonicUs();
  if (!state.applyLockHeld) {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    NV_LOG(LogDebug, "Did not apply policy due to assert");
    NV_LOG(LogDebug, "Policy Application complete, id: %s, status: %d elaspsed microseconds: %ld",
           state.parsed.GetId().c_str(), StatusCode::UnexpectedFailure,
           static_cast<long>(PlatformTime::GetMonotonicUs() - startUs));
    return StatusCode::UnexpectedFailure;
  }
  const PolicyHooks hooks = GetHooks();
  std::string name, id;
  {
    ReadLocked hold(state.parsed.lock);
    name = state.parsed.name;
    id = state.parsed.id;
  }
  NV_LOG(LogInfo, "Applying policy with name %s and id %s", name.c_str(), id.c_str());
  if (unitReference != nullptr) state.unitReference = *unitReference;
  state.applicationState = kPolicyApplying;

  const std::string newVersion = state.parsed.GetGlobalManifestVersion();
  if (newVersion != previousVersion) {
    hooks.artifacts->SetGlobalEtag("");
    NV_LOG(LogDebug, "Manifest snapshot date is changing from %s to %s", previousVersion.c_str(),
           newVersion.c_str());
  }

  Value::Map result;
  StatusCode status = ApplyPolicy(result, initial, hooks);
  if (status == StatusCode::Success) {
    uint32_t interval = 0;
    {
      ReadLocked hold(state.parsed.lock);
      interval = state.parsed.globalArtifactSource.interval;
    }
    const uint32_t before = previousInterval == 0 ? 4294967295u : previousInterval;
    if (interval != 0 && !initial && interval < before) {
      NV_LOG(LogDebug,
             "Manifest check interval changed from %ds to %ds signalling download thread ",
             static_cast<int>(previousInterval), static_cast<int>(interval));
      hooks.artifacts->WakeManifestMonitor();
    }
  } else {
    if (hooks.artifacts->GetManifestType() != "stable") {
      state.policyApplicationFailed = true;
      hooks.artifacts->WakeManifestMonitor();
    }
    if (initial) NV_LOG(LogError, "Initial configuration application failed");
    status = initial ? StatusCode::InitialPolicyApplicationFailed
                     : StatusCode::PolicyWasAppliedButWithErrors;
    NV_TRACE_SET(status);
  }
  state.agentDisconnect = false;

  Value::Map document;
  BuildStatusDocument(result, document);
  const uint64_t elapsedUs = PlatformTime::GetMonotonicUs() - startUs;
  StorePolicyResponse(document, elapsedUs / 1000);
  if (hooks.enqueueDocument) hooks.enqueueDocument(document);
  if (hooks.requestMetadataSend) hooks.requestMetadataSend(1);

  state.applicationState = status == StatusCode::Success ? kPolicyApplied : kPolicyFailed;
  NV_LOG(LogDebug, "Policy Application complete, id: %s, status: %d elaspsed microseconds: %ld",
         id.c_str(), static_cast<int>(status), static_cast<long>(elapsedUs));
  return status;
}

// Under the apply lock: reset, parse and apply.
StatusCode ParseAndApply(const Value::Map& configuration, const uint64_t* unitReference,
                         bool fromStore) {
  PolicyConfigState& state = State();
  bool initial = false;
  std::string previousVersion;
  uint32_t previousInterval = 0;
  {
    ReadLocked hold(state.parsed.lock);
    initial = fromStore && !state.parsed.parsed;
    previousVersion = state.parsed.globalArtifactSource.manifestVersion;
    previousInterval = state.parsed.globalArtifactSource.interval;
  }
  state.parsed.Reset();
  Parse(state.parsed, configuration);
  if (fromStore) {
    bool fqdn = false;
    if (configuration.GetAtPath("features.fqdn.enabled", fqdn) != StatusCode::Success) {
      fqdn = false;
    }
    AgentGlobals::Instance().FqdnEnabled.Set(fqdn);
    NV_LOG(LogDebug, "Requested Features:");
    NV_LOG(LogDebug, "    FQDN: %s", fqdn ? "true" : "false");
  }
  const StatusCode status =
      ApplyParsedPolicy(unitReference, previousVersion, previousInterval, initial);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  return status;
}

}  // namespace

PolicyConfigState& State() {
  static auto* state = new PolicyConfigState();
  return *state;
}

bool SetGlobalArtifactsUpToDate(bool upToDate) {
  return State().globalArtifactsUpToDate.exchange(upToDate);
}

bool GlobalArtifactsUpToDate() { return State().globalArtifactsUpToDate.load(); }

StatusCode AcquireApplyLock(bool tryOnly) {
  PolicyConfigState& state = State();
  if (tApplying) NV_RETURN_TRACED(StatusCode::TheMessageIsIgnored);
  if (!tryOnly) {
    state.applyMutex.Lock();
  } else if (!state.applyMutex.TryLock()) {
    NV_RETURN_TRACED(StatusCode::TheMessageIsIgnored);
  }
  tApplying = true;
  state.applyLockHeld = true;
  return StatusCode::Success;
}

void ReleaseApplyLock() {
  PolicyConfigState& state = State();
  state.applyLockHeld = false;
  tApplying = false;
  state.applyMutex.Unlock();
}

StatusCode RegisterConfigurationCallback(const std::string& section, ConfigureCallback callback) {
  if (section.empty() || callback == nullptr) {
    return RefuseRegistration(section, StatusCode::InvalidParameter);
  }
  PolicyConfigState& state = State();
  {
    ScopedLock hold(state.registryMutex);
    int index = 0;
    while (index < kComponentCount && section != kComponentOrder[index]) ++index;
    if (index == kComponentCount) return RefuseRegistration(section, StatusCode::NotFound);
    // The same callback again is a component started again before a Policy::Stop.
    if (state.callbacks[index] == callback) return StatusCode::Success;
    if (state.callbacks[index] != nullptr) {
      return RefuseRegistration(section, StatusCode::AlreadyExists);
    }
    state.callbacks[index] = callback;
  }
  NV_LOG(LogInfo, "Registered configuration callback for %s", section.c_str());
  return StatusCode::Success;
}

StatusCode ApplyConfigFromVault(const uint64_t* unitReference) {
  const PolicyHooks hooks = GetHooks();
  Value::Map configuration;
  const StatusCode loaded =
      hooks.loadStoredConfig ? hooks.loadStoredConfig(configuration) : StatusCode(StatusCode::NotFound);
  if (loaded != StatusCode::Success) {
    NV_LOG(LogError, "Failed to read Zivededi config from vault");
    return loaded;
  }
  const StatusCode status = ApplyInitialConfig(configuration, unitReference);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  return status;
}

StatusCode ApplyInitialConfig(const Value::Map& configuration, const uint64_t* unitReference) {
  if (!GetSignedInputs(configuration)) {
    std::string enrolment;
    if (configuration.GetAtPath("state", enrolment) != StatusCode::Success) enrolment.clear();
    if (enrolment == "unenrolled") {
      NV_LOG(LogInfo, "Not applying policy from disk because Zivededi is unenrolled");
    } else if (enrolment == "upgrading") {
      NV_LOG(LogInfo, "Not applying policy from disk because Zivededi was prepared for upgrade");
    } else {
      std::string agentId;
      if (configuration.GetAtPath("hubrik.agent.id", agentId) != StatusCode::Success) {
        agentId.clear();
      }
      if (agentId == "00000000-0000-0000-0000-000000000000") {
        NV_LOG(LogInfo, "Not applying initial policy from disk");
      } else if (Log::IsEnabled(LogInfo)) {
        const std::string text = Redact(configuration)->ToJson();
        NV_LOG(LogInfo, "Not applying unsigned policy from disk, policy: %s", text.c_str());
      }
    }
    NV_RETURN_TRACED(StatusCode::InitialPolicyApplicationFailed);
  }
  PolicyConfigState& state = State();
  state.downloadCancel.SignalStop();
  StatusCode status = AcquireApplyLock(false);
  if (status != StatusCode::Success) return status;
  status = ParseAndApply(configuration, unitReference, true);
  ReleaseApplyLock();
  return status;
}

StatusCode CopyPolicyDocument(Value::Map& out) {
  ParsedPolicy& parsed = GetParsedPolicy();
  ReadLocked hold(parsed.lock);
  return out.CopyFrom(parsed.document);
}

StatusCode ReapplyCurrentPolicy(Value::Map& statusDocument, bool tryOnly) {
  PolicyConfigState& state = State();
  state.downloadCancel.SignalStop();
  StatusCode status = AcquireApplyLock(tryOnly);
  if (status != StatusCode::Success) return status;
  Value::Map copy;
  bool parsed = false;
  {
    ReadLocked hold(state.parsed.lock);
    parsed = state.parsed.parsed;
    if (parsed) copy.CopyFrom(state.parsed.document);
  }
  if (!parsed) {
    ReleaseApplyLock();
    NV_RETURN_TRACED(StatusCode::InvalidState);
  }
  status = ParseAndApply(copy, nullptr, false);
  if (status == StatusCode::Success) CopyPolicy(statusDocument);
  ReleaseApplyLock();
  return status;
}

void Reapply() {
  Value::Map scratch;
  const StatusCode status = ReapplyCurrentPolicy(scratch, false);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
}

ParsedPolicy& GetParsedPolicy() { return State().parsed; }
int32_t GetApplicationState() { return State().applicationState; }
bool TakePolicyApplicationFailed() { return State().policyApplicationFailed.exchange(false); }
void SetApplicationState(int32_t applicationState) {
  State().applicationState = applicationState;
}
uint64_t GetUnitReference() { return State().unitReference; }

void RequestReapply() {
  State().reapplyRequest = true;
  State().reloadWait.Signal();
}

void SetAgentDisconnected(bool disconnected) { State().agentDisconnect = disconnected; }

void StorePolicyResponse(const Value::Map& document, uint64_t durationMs) {
  PolicyConfigState& state = State();
  std::string version;
  if (document.GetAtPath("Zivededi.policy.applied.version", version) != StatusCode::Success) {
    version.clear();
  }
  Value::Map copy;
  if (copy.CopyFrom(document) != StatusCode::Success) NV_TRACE_SET(StatusCode::UnexpectedFailure);
  WriteLocked hold(state.statusLock);
  if (version != state.lastVersion) {
    state.sameVersionCount = 0;
    state.lastVersion = version;
  } else {
    ++state.sameVersionCount;
  }
  state.storedResponse = std::move(copy);
  state.durationMs = durationMs;
}

void CopyPolicy(Value::Map& out) {
  PolicyConfigState& state = State();
  Value::Map copy;
  {
    ReadLocked hold(state.statusLock);
    copy.CopyFrom(state.storedResponse);
  }
  out = std::move(copy);
}

StoredPolicyResponse GetStoredPolicyResponse() {
  PolicyConfigState& state = State();
  StoredPolicyResponse stored;
  ReadLocked hold(state.statusLock);
  stored.document.CopyFrom(state.storedResponse);
  stored.lastVersion = state.lastVersion;
  stored.sameVersionCount = state.sameVersionCount;
  stored.durationMs = state.durationMs;
  return stored;
}

}  // namespace PolicyConfig

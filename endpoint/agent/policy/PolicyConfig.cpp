#include "PolicyConfig.h"

#include <memory>
#include <vector>

#include "Mutex.h"
#include "RwLock.h"
#include "PolicyEvents.h"
#include "PolicyLogging.h"
#include "TraceStatus.h"
#include "Value.h"

namespace PolicyConfig {
namespace {

struct Registration {
  std::string section;
  ConfigurationCallback callback;
};

// Every section that has a reader; a callback can only be registered for one of these.
std::unique_ptr<PolicySection> MakeSection(const std::string& name) {
  if (name == "logging") return std::make_unique<PolicyLogging>();
  if (name == "events") return std::make_unique<PolicyEvents>();
  return nullptr;
}

struct State {
  Mutex registryMutex;
  std::vector<Registration> registrations;
  // Taken for a whole application, so that two never interleave.
  Mutex applicationMutex;
  std::shared_ptr<Value::Map> current;
  RwLock statusLock;
  Value::Map storedResponse;
  std::string lastVersion;
  uint64_t sameVersionCount = 0;
  uint64_t durationMs = 0;
};

// Set while this thread applies a policy: a callback that asks for another application would
// otherwise wait on itself.
thread_local bool tApplying = false;

struct ApplyingScope {
  ApplyingScope() { tApplying = true; }
  ~ApplyingScope() { tApplying = false; }
};

State& GetState() {
  static auto* state = new State();
  return *state;
}

StatusCode Refuse(const std::string& section, StatusCode status) {
  NV_LOG(LogError, "Failed to register configuration callback for %s: %d", section.c_str(),
         static_cast<int>(status));
  NV_RETURN_TRACED(status);
}

StatusCode ApplyLocked(State& state, const Value::Map& policy, Value::Map& response) {
  ApplyingScope applying;
  std::vector<Registration> registrations;
  {
    ScopedLock locked(state.registryMutex);
    registrations = state.registrations;
  }
  StatusCode result = StatusCode::Success;
  for (const Registration& registration : registrations) {
    std::unique_ptr<PolicySection> section = MakeSection(registration.section);
    if (!section) continue;
    StatusCode status = section->Read(policy, response);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
    status = registration.callback(section.get(), policy, response);
    if (status != StatusCode::Success) {
      NV_LOG(LogError, "Failed to apply a portion of configuration (%s)",
             registration.section.c_str());
      result = status;
    }
  }
  return result;
}

}  // namespace

StatusCode RegisterConfigurationCallback(const std::string& section,
                                         ConfigurationCallback callback) {
  if (section.empty() || callback == nullptr) return Refuse(section, StatusCode::InvalidParameter);
  if (!MakeSection(section)) return Refuse(section, StatusCode::NotFound);
  State& state = GetState();
  {
    ScopedLock locked(state.registryMutex);
    for (const Registration& registration : state.registrations) {
      if (registration.section != section) continue;
      if (registration.callback != callback) return Refuse(section, StatusCode::AlreadyExists);
      return StatusCode::Success;
    }
    state.registrations.push_back(Registration{section, callback});
  }
  NV_LOG(LogInfo, "Registered configuration callback for %s", section.c_str());
  return StatusCode::Success;
}

StatusCode ApplyParsedPolicy(const Value::Map& policy, Value::Map& response) {
  State& state = GetState();
  ScopedLock locked(state.applicationMutex);
  auto copy = std::make_shared<Value::Map>();
  StatusCode status = copy->CopyFrom(policy);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  state.current = copy;
  return ApplyLocked(state, *copy, response);
}

StatusCode ReapplyCurrentPolicy(Value::Map& response, bool wait) {
  if (tApplying) NV_RETURN_TRACED(StatusCode::TheMessageIsIgnored);
  State& state = GetState();
  if (wait) {
    state.applicationMutex.Lock();
  } else if (!state.applicationMutex.TryLock()) {
    NV_RETURN_TRACED(StatusCode::TheMessageIsIgnored);
  }
  StatusCode status = StatusCode::NotFound;
  if (state.current) status = ApplyLocked(state, *state.current, response);
  state.applicationMutex.Unlock();
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return status;
}

void Reapply() {
  Value::Map response;
  const StatusCode status = ReapplyCurrentPolicy(response, true);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
}

void StorePolicyResponse(const Value::Map& document, uint64_t durationMs) {
  State& state = GetState();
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

StoredPolicyResponse GetStoredPolicyResponse() {
  State& state = GetState();
  StoredPolicyResponse stored;
  ReadLocked hold(state.statusLock);
  stored.document.CopyFrom(state.storedResponse);
  stored.lastVersion = state.lastVersion;
  stored.sameVersionCount = state.sameVersionCount;
  stored.durationMs = state.durationMs;
  return stored;
}

}  // namespace PolicyConfig

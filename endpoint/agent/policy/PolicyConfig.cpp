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

// The configure order, fixed in the code: sections are read from the last to the first and
// components configured from the first to the last.
constexpr const char* kComponentOrder[] = {
    "logging",  "qa",          "alerts",          "comms",
    "agentComms", "diz",       "events",          "fileCache",
    "fileScore", "endUserNotification", "utilizationLimits", "rulesEngine",
    "hostIsolation", "memoryProtection", "responseActions", "metadata",
    "cloudServices", "impactMonitor",
};

// The sections that have a reader so far; a component of any other name is configured without.
std::unique_ptr<PolicySection> MakeSection(const std::string& name) {
  if (name == "logging") return std::make_unique<PolicyLogging>();
  if (name == "events") return std::make_unique<PolicyEvents>();
  return nullptr;
}

struct State {
  Mutex registryMutex;
  // One slot per name of the order, empty until its component registers.
  std::vector<Registration> registrations = [] {
    std::vector<Registration> slots;
    for (const char* name : kComponentOrder) slots.push_back(Registration{name, nullptr});
    return slots;
  }();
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
  std::vector<std::unique_ptr<PolicySection>> sections(registrations.size());
  for (size_t index = registrations.size(); index-- > 0;) {
    if (registrations[index].callback == nullptr) continue;
    sections[index] = MakeSection(registrations[index].section);
    if (!sections[index]) continue;
    const StatusCode status = sections[index]->Read(policy, response);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
  }
  StatusCode result = StatusCode::Success;
  for (size_t index = 0; index < registrations.size(); ++index) {
    const Registration& registration = registrations[index];
    if (registration.callback == nullptr) continue;
    PolicySection* section = sections[index].get();
    const StatusCode status = registration.callback(section, policy, response);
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
  State& state = GetState();
  {
    ScopedLock locked(state.registryMutex);
    auto slot = state.registrations.begin();
    while (slot != state.registrations.end() && slot->section != section) ++slot;
    if (slot == state.registrations.end()) return Refuse(section, StatusCode::NotFound);
    if (slot->callback == callback) return StatusCode::Success;
    if (slot->callback != nullptr) return Refuse(section, StatusCode::AlreadyExists);
    slot->callback = callback;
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

#include "PolicyConfig.h"

#include <memory>
#include <vector>

#include "Mutex.h"
#include "EventsPolicySection.h"
#include "PolicySection.h"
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
  if (name == "logging") return std::make_unique<LoggingPolicySection>();
  if (name == "events") return std::make_unique<EventsPolicySection>();
  return nullptr;
}

struct State {
  Mutex registryMutex;
  std::vector<Registration> registrations;
  // Taken for a whole application, so that two never interleave.
  Mutex applicationMutex;
  std::shared_ptr<Value::Map> current;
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

void Reapply() {
  State& state = GetState();
  ScopedLock locked(state.applicationMutex);
  if (!state.current) {
    NV_TRACE_SET(StatusCode::NotFound);
    return;
  }
  Value::Map response;
  const StatusCode status = ApplyLocked(state, *state.current, response);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
}

}  // namespace PolicyConfig

#include "AbsentComponents.h"

#include <utility>

#include "Log.h"
#include "PolicyConfig.h"
#include "TraceStatus.h"

namespace AbsentComponents {

namespace {

constexpr const char* kMessage = "Not supported by this build";

template <size_t Index>
StatusCode ConfigureAbsent(const std::shared_ptr<const PolicySection>&, const ArtifactMap&,
                           Value::Map& response) {
  const Absent& absent = All()[Index];
  NV_LOG(LogInfo, "%s does not run in this build: its policy settings are not applied",
         absent.name);
  for (PolicyAction action : absent.actions) {
    PolicyResponse::SetActionStatus(response, action, kMessage, PolicyResponseStatus::Unsupported);
  }
  return StatusCode::Success;
}

template <size_t... I>
const std::vector<ConfigureCallback>& Callbacks(std::index_sequence<I...>) {
  static const std::vector<ConfigureCallback> callbacks = {&ConfigureAbsent<I>...};
  return callbacks;
}

constexpr size_t kAbsentCount = 11;

}  // namespace

const std::vector<Absent>& All() {
  static const std::vector<Absent> absent = {
      {"diz", {}},
      {"fileScore", {PolicyAction::ConfigureMalware, PolicyAction::ConfigureDiagnosticMalware}},
      {"fileCache", {}},
      {"memoryProtection",
       {PolicyAction::ConfigureDiagnosticMemoryThreat, PolicyAction::ConfigureMemoryThreat}},
      {"rulesEngine",
       {PolicyAction::ConfigureMaliciousBehavior,
        PolicyAction::ConfigureDiagnosticMaliciousBehavior}},
      {"hostIsolation", {PolicyAction::ConfigureHostIsolation}},
      {"responseActions", {PolicyAction::ConfigureResponseActions}},
      {"metadata", {}},
      {"utilizationLimits", {}},
      {"cloudServices", {}},
      {"impactMonitor", {}},
  };
  return absent;
}

StatusCode Register(const std::string& name) {
  static_assert(kAbsentCount > 0);
  const auto& absent = All();
  const auto& callbacks = Callbacks(std::make_index_sequence<kAbsentCount>());
  if (absent.size() != callbacks.size()) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  for (size_t i = 0; i < absent.size(); ++i) {
    if (name != absent[i].name) continue;
    return PolicyConfig::RegisterConfigurationCallback(name, callbacks[i]);
  }
  NV_RETURN_TRACED(StatusCode::NotFound);
}

}  // namespace AbsentComponents

#include "AbsentComponents.h"

#include <iterator>
#include <utility>

#include "Log.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "TraceStatus.h"

namespace AbsentComponents {

namespace {

constexpr const char* kAbsent[] = {
    "fileScore", "cloudServices",
};
constexpr size_t kAbsentCount = std::size(kAbsent);

template <size_t Index>
StatusCode ConfigureAbsent(const std::shared_ptr<const PolicySection>&, const ArtifactMap&,
                           Value::Map& response) {
  const char* name = kAbsent[Index];
  NV_LOG(LogInfo, "%s does not run in this build: its policy settings are not applied", name);
  for (PolicyAction action : PolicyResponse::ComponentActions(name)) {
    PolicyResponse::SetActionStatus(response, action, "Not supported by this build",
                                    PolicyResponseStatus::Unsupported);
  }
  return StatusCode::Success;
}

template <size_t... I>
ConfigureCallback CallbackOf(size_t index, std::index_sequence<I...>) {
  static constexpr ConfigureCallback kCallbacks[] = {&ConfigureAbsent<I>...};
  return kCallbacks[index];
}

}  // namespace

const std::vector<const char*>& All() {
  static const std::vector<const char*> absent(std::begin(kAbsent), std::end(kAbsent));
  return absent;
}

StatusCode Register(const std::string& name) {
  for (size_t i = 0; i < kAbsentCount; ++i) {
    if (name != kAbsent[i]) continue;
    return PolicyConfig::RegisterConfigurationCallback(
        name, CallbackOf(i, std::make_index_sequence<kAbsentCount>()));
  }
  NV_RETURN_TRACED(StatusCode::NotFound);
}

}  // namespace AbsentComponents

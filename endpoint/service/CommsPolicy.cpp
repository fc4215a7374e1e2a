#include "CommsPolicy.h"

#include <atomic>

#include "Comms.h"
#include "PolicyComms.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "TraceStatus.h"

namespace CommsPolicy {

namespace {

std::atomic<Comms::Component*> gComponent{nullptr};

}  // namespace

StatusCode Configure(const std::shared_ptr<const PolicySection>& section, const ArtifactMap&,
                     Value::Map& response) {
  const auto* comms = dynamic_cast<const PolicyComms*>(section.get());
  Comms::Component* component = gComponent.load();
  if (comms == nullptr || component == nullptr) {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    PolicyResponse::SetActionFromError(response, PolicyAction::ConfigureOutput,
                                       "No valid output configuration found",
                                       StatusCode::UnexpectedFailure);
    return StatusCode::Success;
  }
  Comms::ConfigureOutcome outcome;
  component->Configure(comms->output, outcome);
  PolicyResponse::SetActionStatus(
      response, PolicyAction::ConfigureOutput, outcome.message,
      outcome.failed ? PolicyResponseStatus::Failure : PolicyResponseStatus::Success);
  return StatusCode::Success;
}

StatusCode Register(Comms::Component* component) {
  gComponent.store(component != nullptr ? component : &Comms::Instance());
  const StatusCode status = PolicyConfig::RegisterConfigurationCallback("comms", &Configure);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  return status;
}

}  // namespace CommsPolicy

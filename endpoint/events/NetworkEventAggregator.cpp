#include "NetworkEventAggregator.h"

#include "Log.h"
#include "TraceStatus.h"

namespace {

const NetworkEvent* AsNetwork(const std::shared_ptr<Event>& event) {
  if (event == nullptr || event->GetEventType() != EventType::Network) return nullptr;
  return static_cast<const NetworkEvent*>(event.get());
}

bool SameConnection(const NetworkEvent& a, const NetworkEvent& b) {
  if (!a.HasOpcode() || !b.HasOpcode()) return false;
  if (!a.HasSourceAddress() || !b.HasSourceAddress() || !a.HasDestinationAddress() ||
      !b.HasDestinationAddress())
    return false;
  if (a.GetSourceAddress() != b.GetSourceAddress() ||
      a.GetDestinationAddress() != b.GetDestinationAddress())
    return false;
  if (!a.HasNetworkDirection() || !b.HasNetworkDirection() ||
      a.GetNetworkDirection() != b.GetNetworkDirection())
    return false;
  if (!a.HasSourcePort() || !b.HasSourcePort() || !a.HasDestinationPort() ||
      !b.HasDestinationPort())
    return false;
  return a.GetSourcePort() == b.GetSourcePort() &&
         a.GetDestinationPort() == b.GetDestinationPort();
}

}  // namespace

NetworkEventAggregator& NetworkEventAggregator::Instance() {
  static NetworkEventAggregator instance;
  return instance;
}

StatusCode NetworkEventAggregator::GetKey(const std::shared_ptr<Event>& event,
                                          std::string& key) const {
  const NetworkEvent* network = AsNetwork(event);
  if (network == nullptr || !network->HasSourceAddress() || !network->HasSourcePort() ||
      !network->HasDestinationAddress() || !network->HasDestinationPort() ||
      !network->HasNetworkDirection())
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  const std::string direction = network->GetNetworkDirection();
  const std::string source = network->GetSourceAddress();
  const std::string destination = network->GetDestinationAddress();
  if (direction.empty() || source.empty() || destination.empty())
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  key = direction + ":" + source + ":" + std::to_string(network->GetSourcePort()) + "|" +
        destination + ":" + std::to_string(network->GetDestinationPort());
  return StatusCode::Success;
}

bool NetworkEventAggregator::IsContinuation(const std::shared_ptr<Event>& aggregate,
                                            const std::shared_ptr<Event>& next) const {
  const NetworkEvent* a = AsNetwork(aggregate);
  const NetworkEvent* n = AsNetwork(next);
  if (a == nullptr || n == nullptr) return false;
  std::string last;
  std::string first;
  if (!FirstAndLastAction(*a, nullptr, &last) || !FirstAndLastAction(*n, &first, nullptr))
    return false;
  if (last != "connection_accepted" && last != "connection_attempted") return false;
  if (first != "disconnect_received") return false;
  return SameConnection(*a, *n);
}

void NetworkEventAggregator::Merge(std::shared_ptr<Event>& aggregate,
                                   const std::shared_ptr<Event>& event) const {
  MergeAs(EventType::Network, aggregate, event);
}

bool NetworkEventAggregator::Accepts(const std::shared_ptr<Event>& event) const {
  return AsNetwork(event) != nullptr;
}

bool NetworkEventAggregator::IsEnd(const std::shared_ptr<Event>& event) const {
  std::string first;
  return event != nullptr && FirstAndLastAction(*event, &first, nullptr) &&
         first == "disconnect_received";
}

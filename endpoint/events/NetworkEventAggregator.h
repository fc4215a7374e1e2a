#pragma once

#include "EventAggregator.h"

// Folds a connection, accepted or attempted, with its disconnect, keyed by direction and the
// address-port pair.
class NetworkEventAggregator : public EventAggregator {
 public:
  static NetworkEventAggregator& Instance();

  StatusCode GetKey(const std::shared_ptr<Event>& event, std::string& key) const override;
  bool IsContinuation(const std::shared_ptr<Event>& aggregate,
                      const std::shared_ptr<Event>& next) const override;
  void Merge(std::shared_ptr<Event>& aggregate, const std::shared_ptr<Event>& event) const override;
  bool Accepts(const std::shared_ptr<Event>& event) const override;
  bool IsEnd(const std::shared_ptr<Event>& event) const override;
};

#pragma once

#include "EventAggregator.h"

// Folds a fork with its exec and end, keyed by the unique process id.
class ProcessEventAggregator : public EventAggregator {
 public:
  static ProcessEventAggregator& Instance();

  StatusCode GetKey(const std::shared_ptr<Event>& event, std::string& key) const override;
  bool IsContinuation(const std::shared_ptr<Event>& aggregate,
                      const std::shared_ptr<Event>& next) const override;
  void Merge(std::shared_ptr<Event>& aggregate, const std::shared_ptr<Event>& event) const override;
  bool Accepts(const std::shared_ptr<Event>& event) const override;
  bool IsEnd(const std::shared_ptr<Event>& event) const override;
};

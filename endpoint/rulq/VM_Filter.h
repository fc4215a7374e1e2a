#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EventRecord.h"
#include "Stopwatch.h"
#include "VM_Expression.h"

namespace RulqLib {

namespace VM {
struct MemoryCounter;
}

struct MatchedEvent {
  std::shared_ptr<const EventRecord> event;
  uint64_t termIndex = 0;  // 0 for a filter
};

// One match of one rule.
struct QueryMatch {
  std::string ruleId;
  std::vector<MatchedEvent> events;
};

// A compiled rule, run once per event.
class CompiledQuery {
 public:
  virtual ~CompiledQuery() = default;
  virtual StatusCode ProcessEvent(const std::shared_ptr<const EventRecord>& event, bool& matched,
                                  QueryMatch& match) = 0;
  // Gives up run-time state until stop says enough.
  virtual void Prune(const std::function<bool()>& stop) = 0;
  // Adds the run-time state held to the counter.
  virtual void AccountMemory(VM::MemoryCounter& counter) = 0;
  // Nanoseconds spent in ProcessEvent so far.
  virtual uint64_t EvaluationNs() const = 0;
};

namespace VM {

class CompiledFilter : public CompiledQuery {
 public:
  explicit CompiledFilter(Mem::Tracker* tracker) : program(tracker) {}

  StatusCode ProcessEvent(const std::shared_ptr<const EventRecord>& event, bool& matched,
                          QueryMatch& match) override;
  // Filters keep no state between events.
  void Prune(const std::function<bool()>&) override {}
  void AccountMemory(VM::MemoryCounter&) override {}
  uint64_t EvaluationNs() const override { return stats.total; }

  // The test alone: no timing, no feed of the ancestry checkers.
  StatusCode Match(const EventRecord& event, bool& matched) const;
  // The test with the events of the earlier sequence terms, entry k for term k.
  StatusCode MatchInSequence(const EventRecord& event,
                             const std::vector<const EventRecord*>& sequenceEvents,
                             bool& matched) const;
  StatusCode FeedAncestryCheckers(const EventRecord& event);

  TimingStats stats;
  uint64_t eventKindMask = 0;
  Expression program;
};

}  // namespace VM
}  // namespace RulqLib

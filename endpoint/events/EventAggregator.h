#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Event.h"

// Events taken under one key, held until they are due and then folded into aggregates.
struct AggregationGroup {
  struct Held {
    std::shared_ptr<Event> event;
    uint64_t offeredNs;  // monotonic clock at the offer
  };
  uint64_t startTime = 0;  // key in the time order, 100-ns ticks since 1601
  std::string key;
  std::deque<Held> events;  // in the order taken
  bool closed = false;
};

// Holds bursts of events that belong together for up to the window and hands back one folded
// event per run of them. Offer and flush run on the enrichment thread alone; the switch is
// set from the configuring thread.
class EventAggregator {
 public:
  enum class State : uint8_t { Off, On, Draining };

  static constexpr uint64_t kWindowTicks = 50'000'000;  // 5 s in 100-ns ticks
  static constexpr uint64_t kEpochTicks = 116'444'736'000'000'000;  // 1601 to 1970
  static constexpr unsigned kStartTimeTries = 100;

  EventAggregator() = default;
  EventAggregator(const EventAggregator&) = delete;
  EventAggregator& operator=(const EventAggregator&) = delete;
  virtual ~EventAggregator() = default;

  // 0 when the event was taken; otherwise the caller sends it or offers it elsewhere.
  StatusCode Offer(const std::shared_ptr<Event>& event);
  // The next aggregate that is due, or null.
  std::shared_ptr<Event> Flush();
  // Every aggregate due now, appended to out; for a wake-up without events.
  void FlushDue(std::vector<std::shared_ptr<Event>>& out);
  // Every pending aggregate whatever its age, appended to out; for the stop.
  void DrainAll(std::vector<std::shared_ptr<Event>>& out);

  // The policy switch: on enables and ends a drain; off drains an enabled aggregator.
  void Configure(bool enabled);
  // Drains an enabled aggregator: offers are refused and the next flushes empty it.
  void RequestDrain();
  State GetState() const { return state_.load(std::memory_order_acquire); }
  size_t PendingGroupCount() const { return byKey_.size(); }

  virtual StatusCode GetKey(const std::shared_ptr<Event>& event, std::string& key) const = 0;
  virtual bool IsContinuation(const std::shared_ptr<Event>& aggregate,
                              const std::shared_ptr<Event>& next) const = 0;
  // An empty aggregate is made from the event; otherwise the event is merged into it.
  virtual void Merge(std::shared_ptr<Event>& aggregate, const std::shared_ptr<Event>& event) const = 0;
  virtual bool Accepts(const std::shared_ptr<Event>& event) const = 0;
  virtual bool IsEnd(const std::shared_ptr<Event>& event) const = 0;

 protected:
  // The common merge of both classes: an empty aggregate becomes a new event of the event's
  // class carrying its time; events of another class are refused with an error line.
  static void MergeAs(EventType type, std::shared_ptr<Event>& aggregate,
                      const std::shared_ptr<Event>& event);
  static bool FirstAndLastAction(const Event& event, std::string* first, std::string* last);

 private:
  using GroupPtr = std::shared_ptr<AggregationGroup>;

  std::shared_ptr<Event> FlushOne(bool ignoreWindow);
  // The first free time at or above from; false after `tries` taken times.
  bool FindFreeTime(uint64_t from, uint64_t tries, uint64_t& out) const;
  void Refile(const GroupPtr& group, uint64_t from);

  std::atomic<State> state_{State::Off};
  std::map<uint64_t, GroupPtr> byTime_;
  std::map<std::string, GroupPtr, std::less<>> byKey_;
};

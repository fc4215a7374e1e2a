#include "EventAggregator.h"

#include "Log.h"
#include "PlatformTime.h"
#include "TraceStatus.h"

namespace {

constexpr uint64_t kWindowNs = EventAggregator::kWindowTicks * 100;

uint64_t WallClockTicks() {
  uint64_t ns = 0;
  PlatformTime::GetRealTimeNs(ns);
  return ns / 100 + EventAggregator::kEpochTicks;
}

}  // namespace

StatusCode EventAggregator::Offer(const std::shared_ptr<Event>& event) {
  if (GetState() != State::On) return StatusCode::FeatureIsDisabled;
  if (event == nullptr) return StatusCode::InvalidParameter;
  if (!Accepts(event)) return StatusCode::TheMessageIsIgnored;
  std::string key;
  const StatusCode keyed = GetKey(event, key);
  if (keyed != StatusCode::Success) return keyed;

  const uint64_t offeredNs = PlatformTime::GetMonotonicNs();
  GroupPtr group;
  auto found = byKey_.find(key);
  if (found != byKey_.end()) {
    group = found->second;
    group->events.push_back({event, offeredNs});
  } else {
    uint64_t startTime = 0;
    // A group without a place in the time order would never leave, so it is not made.
    if (!FindFreeTime(WallClockTicks(), kStartTimeTries, startTime))
      NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    group = std::make_shared<AggregationGroup>();
    group->startTime = startTime;
    group->key = key;
    group->events.push_back({event, offeredNs});
    byKey_.emplace(std::move(key), group);
    byTime_.emplace(startTime, group);
  }
  if (IsEnd(event)) {
    group->closed = true;
    byTime_.erase(group->startTime);
    Refile(group, 0);
  }
  return StatusCode::Success;
}

std::shared_ptr<Event> EventAggregator::Flush() { return FlushOne(false); }

void EventAggregator::FlushDue(std::vector<std::shared_ptr<Event>>& out) {
  while (auto aggregate = FlushOne(false)) out.push_back(std::move(aggregate));
}

void EventAggregator::DrainAll(std::vector<std::shared_ptr<Event>>& out) {
  while (auto aggregate = FlushOne(true)) out.push_back(std::move(aggregate));
}

void EventAggregator::Configure(bool enabled) {
  if (enabled) {
    state_.store(State::On, std::memory_order_release);
    return;
  }
  State expected = State::On;
  state_.compare_exchange_strong(expected, State::Draining, std::memory_order_acq_rel);
}

void EventAggregator::RequestDrain() { Configure(false); }

std::shared_ptr<Event> EventAggregator::FlushOne(bool ignoreWindow) {
  const State state = GetState();
  if (state == State::Off) return nullptr;
  if (byTime_.empty()) {
    if (state == State::Draining) {
      // A configure that switched it on meanwhile wins.
      State expected = State::Draining;
      state_.compare_exchange_strong(expected, State::Off, std::memory_order_acq_rel);
    }
    if (!byKey_.empty()) NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return nullptr;
  }

  const GroupPtr group = byTime_.begin()->second;
  if (group->events.empty()) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    byTime_.erase(byTime_.begin());
    byKey_.erase(group->key);
    return nullptr;
  }
  if (!ignoreWindow && state != State::Draining && !group->closed) {
    const uint64_t now = PlatformTime::GetMonotonicNs();
    const uint64_t offered = group->events.front().offeredNs;
    if (now < offered || now - offered < kWindowNs) return nullptr;
  }

  std::shared_ptr<Event> aggregate;
  Merge(aggregate, group->events.front().event);
  group->events.pop_front();
  while (!group->events.empty() && IsContinuation(aggregate, group->events.front().event)) {
    Merge(aggregate, group->events.front().event);
    group->events.pop_front();
  }

  if (group->events.empty()) {
    byTime_.erase(group->startTime);
    byKey_.erase(group->key);
  } else if (!group->closed) {
    byTime_.erase(group->startTime);
    const Event& next = *group->events.front().event;
    Refile(group, next.HasTimestamp() ? next.GetTimestamp() : WallClockTicks());
  }
  return aggregate;
}

bool EventAggregator::FindFreeTime(uint64_t from, uint64_t tries, uint64_t& out) const {
  auto taken = byTime_.lower_bound(from);
  for (uint64_t candidate = from; tries > 0; ++candidate, --tries) {
    if (taken == byTime_.end() || taken->first != candidate) {
      out = candidate;
      return true;
    }
    ++taken;
  }
  return false;
}

void EventAggregator::Refile(const GroupPtr& group, uint64_t from) {
  uint64_t startTime = from;
  // The map holds fewer times than the search may try, so a free one is found.
  FindFreeTime(from, byTime_.size() + 1, startTime);
  group->startTime = startTime;
  byTime_.emplace(startTime, group);
}

void EventAggregator::MergeAs(EventType type, std::shared_ptr<Event>& aggregate,
                              const std::shared_ptr<Event>& event) {
  if (event == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  if (event->GetEventType() != type || (aggregate && aggregate->GetEventType() != type)) {
    NV_LOG(LogError, "Unsupported event type being aggregated");
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  if (aggregate == nullptr) {
    if (type == EventType::Process)
      aggregate = MakeProcessEvent(false);
    else
      aggregate = MakeNetworkEvent(false);
    if (event->HasTimestamp()) aggregate->SetTimestamp(event->GetTimestamp());
  }
  StatusCode merged;
  if (type == EventType::Process)
    merged = ProcessEvent::MergeFields(static_cast<ProcessEvent*>(aggregate.get()),
                                       static_cast<const ProcessEvent*>(event.get()));
  else
    merged = NetworkEvent::MergeFields(static_cast<NetworkEvent*>(aggregate.get()),
                                       static_cast<const NetworkEvent*>(event.get()));
  if (merged != StatusCode::Success) NV_TRACE_CLEANUP(merged);
}

bool EventAggregator::FirstAndLastAction(const Event& event, std::string* first,
                                         std::string* last) {
  if (!event.HasEventAction()) return false;
  const TextList actions = event.GetEventAction();
  if (actions.empty()) return false;
  if (first != nullptr) *first = actions.front();
  if (last != nullptr) *last = actions.back();
  return true;
}

#include "VM_Sequencer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Log.h"
#include "PlatformTime.h"
#include "VM_Executor.h"

namespace RulqLib::VM {

namespace {

StatusCode Traced(StatusCode status) {
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

void AppendBigEndian(JoinKey& key, uint64_t bits) {
  for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<char>(bits >> shift));
}

}  // namespace

void AppendJoinValue(JoinKey& key, Types::PrimitiveTypeInfo type, const StackValue& value) {
  using P = Types::PrimitiveTypeInfo;
  if (!value.present) {
    key.push_back(static_cast<char>(DataElement::Null));
    return;
  }
  switch (type) {
    case P::Boolean:
      key.push_back(static_cast<char>(DataElement::Bool));
      key.push_back(value.AsBool() ? 1 : 0);
      return;
    case P::Double: {
      double number = value.AsDouble();
      uint64_t bits;
      if (std::isnan(number)) {
        bits = ~uint64_t{0};
      } else {
        if (number == 0.0) number = 0.0;
        std::memcpy(&bits, &number, sizeof bits);
        bits = (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
      }
      key.push_back(static_cast<char>(DataElement::Double));
      AppendBigEndian(key, bits);
      return;
    }
    case P::SignedInteger:
      key.push_back(static_cast<char>(DataElement::Signed));
      AppendBigEndian(key, value.payload ^ (uint64_t{1} << 63));
      return;
    case P::UnsignedInteger:
      key.push_back(static_cast<char>(DataElement::Unsigned));
      AppendBigEndian(key, value.payload);
      return;
    case P::String:
      key.push_back(static_cast<char>(DataElement::String));
      for (char c : value.AsString()) {
        key.push_back(c);
        if (c == '\0') key.push_back('\xff');
      }
      key.append(2, '\0');
      return;
    default:
      key.push_back(static_cast<char>(DataElement::Null));
  }
}

namespace {

// The heap block of a key; a short one lives inside the string itself.
uint64_t KeyHeapBytes(const JoinKey& key) {
  return key.capacity() > JoinKey().capacity() ? key.capacity() + 1 : 0;
}

}  // namespace

RetainedEvent::RetainedEvent(std::shared_ptr<const EventRecord> eventIn, Mem::Tracker* trackerIn,
                             uint64_t termIndexIn)
    : event(std::move(eventIn)), tracker(trackerIn), termIndex(termIndexIn) {
  if (tracker != nullptr) tracker->RetainEvent(event.get());
}

RetainedEvent::RetainedEvent(RetainedEvent&& other) noexcept
    : event(std::move(other.event)), tracker(other.tracker), termIndex(other.termIndex) {
  other.tracker = nullptr;
}

RetainedEvent& RetainedEvent::operator=(RetainedEvent&& other) noexcept {
  if (this != &other) {
    Release();
    event = std::move(other.event);
    tracker = other.tracker;
    termIndex = other.termIndex;
    other.tracker = nullptr;
  }
  return *this;
}

RetainedEvent::~RetainedEvent() { Release(); }

void RetainedEvent::Release() {
  if (tracker != nullptr && event) tracker->ReleaseEvent(event.get());
  tracker = nullptr;
}

MatchedEvent RetainedEvent::Take() {
  Release();
  return MatchedEvent{std::move(event), termIndex};
}

TermState::TermState(Mem::Tracker* trackerIn)
    : tracker(trackerIn),
      filter(trackerIn),
      states(KeyLess{}, TermState::States::allocator_type(trackerIn)),
      expiry(ExpiryLess{}, TermState::Expiry::allocator_type(trackerIn)),
      keyPrograms(Mem::TrackedAllocator<Expression>(trackerIn)) {}

Sequencer::Sequencer(Mem::Tracker* trackerIn)
    : terms(Mem::TrackedAllocator<TermState>(trackerIn)),
      until(Mem::TrackedAllocator<TermState>(trackerIn)),
      tracker_(trackerIn) {}

StatusCode Sequencer::ComputeJoinKey(const TermState& term, const EventRecord& event,
                                     JoinKey& out) const {
  out.clear();
  out.reserve(term.keyPrograms.size() * 9);
  for (const Expression& program : term.keyPrograms) {
    if (program.resultType == Types::PrimitiveTypeInfo::Null)
      return Traced(StatusCode::UnexpectedFailure);
    StackValue value;
    if (StatusCode status = program.Evaluate(&event, value); status != StatusCode::Success)
      return Traced(status);
    AppendJoinValue(out, program.resultType, value);
  }
  return StatusCode::Success;
}

void Sequencer::StorePartial(TermState& term, PartialState&& state, JoinKey&& key) {
  const auto found = term.states.find(std::string_view(key));
  if (found == term.states.end()) {
    term.expiry.insert(ExpiryEntry{state.deadline, JoinKey(key, key.get_allocator())});
    term.states.emplace(std::move(key), std::move(state));
    return;
  }
  PartialState& old = found->second;
  const auto entry = term.expiry.find(ExpiryLess::View{old.deadline, found->first});
  if (entry != term.expiry.end()) term.expiry.erase(entry);
  term.expiry.insert(ExpiryEntry{state.deadline, JoinKey(key, key.get_allocator())});
  old.events = std::move(state.events);
  old.start = state.start;
  old.deadline = state.deadline;
  old.complete = state.complete;
}

void Sequencer::EraseState(TermState& term, std::string_view key) {
  const auto found = term.states.find(key);
  if (found != term.states.end()) term.states.erase(found);
}

PartialState Sequencer::TakeState(TermState& term, TermState::States::iterator found) {
  const auto entry = term.expiry.find(ExpiryLess::View{found->second.deadline, found->first});
  if (entry != term.expiry.end()) term.expiry.erase(entry);
  PartialState taken = std::move(found->second);
  term.states.erase(found);
  return taken;
}

StatusCode Sequencer::MatchAfter(const TermState& term, const EventRecord& event,
                                 const RetainedEventList& earlier, bool& matched) {
  sequenceEvents_.clear();
  for (const RetainedEvent& held : earlier) sequenceEvents_.push_back(held.event.get());
  return term.filter.MatchInSequence(event, sequenceEvents_, matched);
}

StatusCode Sequencer::ProcessEvent(const std::shared_ptr<const EventRecord>& event, bool& matched,
                                   QueryMatch& match) {
  matched = false;
  stats.start = PlatformTime::GetMonotonicNs();
  PartialState completed;
  const StatusCode status = Run(event, completed);
  stats.Stop();
  if (status != StatusCode::Success) return Traced(status);
  if (completed.complete) {
    matched = true;
    match.events.clear();
    match.events.reserve(completed.events.size());
    for (RetainedEvent& held : completed.events) match.events.push_back(held.Take());
  }
  return StatusCode::Success;
}

void Sequencer::ExpireBefore(uint64_t time) {
  if (maxspan == 0) return;
  for (TermState& term : terms) {
    while (!term.expiry.empty() && term.expiry.begin()->deadline < time) {
      EraseState(term, term.expiry.begin()->key);
      term.expiry.erase(term.expiry.begin());
    }
  }
}

uint64_t Sequencer::EventKinds() const {
  uint64_t kinds = 0;
  for (const TermState& term : terms) kinds |= term.filter.eventKindMask;
  for (const TermState& term : until) kinds |= term.filter.eventKindMask;
  return kinds;
}

bool Sequencer::WatchesAncestry() const {
  for (const TermState& term : terms)
    if (!term.filter.program.ancestryCheckers.empty()) return true;
  for (const TermState& term : until)
    if (!term.filter.program.ancestryCheckers.empty()) return true;
  return false;
}

bool Sequencer::Idle() const {
  for (const TermState& term : terms)
    if (!term.states.empty()) return false;
  return true;
}

StatusCode Sequencer::Run(const std::shared_ptr<const EventRecord>& event,
                          PartialState& completed) {
  const size_t n = terms.size();
  if (n < 2) return Traced(StatusCode::UnexpectedFailure);
  if (!event) return Traced(StatusCode::InvalidState);
  for (TermState& term : terms)
    if (StatusCode status = term.filter.FeedAncestryCheckers(*event); status != StatusCode::Success)
      return Traced(status);
  for (TermState& term : until)
    if (StatusCode status = term.filter.FeedAncestryCheckers(*event); status != StatusCode::Success)
      return Traced(status);

  JoinKey key{Mem::TrackedAllocator<char>(tracker_)};
  if (!until.empty()) {
    bool cut = false;
    if (StatusCode status = until[0].filter.Match(*event, cut); status != StatusCode::Success)
      return Traced(status);
    if (cut) {
      if (StatusCode status = ComputeJoinKey(until[0], *event, key); status != StatusCode::Success)
        return Traced(status);
      for (TermState& term : terms) {
        const auto found = term.states.find(std::string_view(key));
        if (found != term.states.end()) TakeState(term, found);
      }
    }
  }

  ExpireBefore(event->time);

  // From the last stage back, so that one event moves a partial match by one term at most.
  for (size_t i = n - 1; i >= 1; --i) {
    TermState& previous = terms[i - 1];
    if (previous.states.empty()) continue;
    TermState& term = terms[i];
    if (StatusCode status = ComputeJoinKey(term, *event, key); status != StatusCode::Success)
      return Traced(status);
    const auto found = previous.states.find(std::string_view(key));
    if (found == previous.states.end()) continue;
    bool advanced = false;
    if (StatusCode status = MatchAfter(term, *event, found->second.events, advanced);
        status != StatusCode::Success)
      return Traced(status);
    if (!advanced) continue;
    PartialState state = TakeState(previous, found);
    state.events.emplace_back(event, term.tracker, term.index);
    if (i == n - 1) {
      state.complete = true;
      completed = std::move(state);
    } else {
      StorePartial(term, std::move(state), JoinKey(key, key.get_allocator()));
    }
  }

  TermState& first = terms[0];
  bool started = false;
  if (StatusCode status = first.filter.Match(*event, started); status != StatusCode::Success)
    return Traced(status);
  if (!started) return StatusCode::Success;
  if (StatusCode status = ComputeJoinKey(first, *event, key); status != StatusCode::Success)
    return Traced(status);
  PartialState state{RetainedEventList(Mem::TrackedAllocator<RetainedEvent>(first.tracker)),
                     event->time, maxspan != 0 ? event->time + maxspan : kNoDeadline, false};
  state.events.emplace_back(event, first.tracker, 0);
  StorePartial(first, std::move(state), std::move(key));
  return StatusCode::Success;
}

void Sequencer::Prune(const std::function<bool()>& stop) {
  using Slot = std::pair<uint64_t, size_t>;
  std::vector<Slot> heap;
  for (size_t t = 0; t < terms.size(); ++t) {
    const TermState::Expiry& expiry = terms[t].expiry;
    if (!expiry.empty() && expiry.begin()->deadline != 0) heap.emplace_back(expiry.begin()->deadline, t);
  }
  const auto later = [](const Slot& a, const Slot& b) { return a.first > b.first; };
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty() && !stop()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const size_t t = heap.back().second;
    heap.pop_back();
    const bool bounded = !heap.empty();
    const uint64_t limit = bounded ? heap.front().first : 0;
    TermState& term = terms[t];
    while (!term.expiry.empty() && (!bounded || term.expiry.begin()->deadline <= limit)) {
      if (stop()) break;
      EraseState(term, term.expiry.begin()->key);
      term.expiry.erase(term.expiry.begin());
    }
    if (!term.expiry.empty() && term.expiry.begin()->deadline != 0) {
      heap.emplace_back(term.expiry.begin()->deadline, t);
      std::push_heap(heap.begin(), heap.end(), later);
    }
  }
}

void MemoryCounter::AddStates(const TermState::States& states) {
  for (const auto& [key, state] : states) {
    bytes += sizeof(std::pair<const JoinKey, PartialState>) + KeyHeapBytes(key);
    bytes += state.events.capacity() * sizeof(RetainedEvent);
    for (const RetainedEvent& held : state.events) {
      if (!held.event) continue;
      const EventRecord* record = held.event.get();
      const auto overridden = referenceOverrides.find(record);
      const uint64_t total = overridden != referenceOverrides.end()
                                 ? overridden->second
                                 : static_cast<uint64_t>(held.event.use_count());
      const auto found = pending.find(record);
      if (found != pending.end()) {
        if (++found->second.seen == total) {
          sharedBytes -= found->second.bytes;
          bytes += found->second.bytes;
          pending.erase(found);
        }
        continue;
      }
      if (record->cachedTreeBytes == 0) {
        uint64_t tree = 0;
        DataElement::ByteSize(record->root, tree);
        record->cachedTreeBytes = tree;
      }
      const uint64_t size = sizeof(EventRecord) + record->cachedTreeBytes;
      if (total == 1) {
        bytes += size;
      } else {
        sharedBytes += size;
        pending.emplace(record, Pending{1, size});
      }
    }
  }
}

void MemoryCounter::AddExpiry(const TermState::Expiry& expiry) {
  for (const ExpiryEntry& entry : expiry) bytes += sizeof(ExpiryEntry) + KeyHeapBytes(entry.key);
}

void Sequencer::AccountMemory(MemoryCounter& counter) {
  counter.bytes += terms.capacity() * sizeof(TermState);
  for (const TermState& term : terms) {
    counter.AddStates(term.states);
    counter.AddExpiry(term.expiry);
  }
  for (const TermState& term : until) {
    counter.bytes += sizeof(TermState);
    counter.AddStates(term.states);
    counter.AddExpiry(term.expiry);
  }
}

StatusCode CompiledFilter::MatchInSequence(const EventRecord& event,
                                           const std::vector<const EventRecord*>& sequenceEvents,
                                           bool& matched) const {
  matched = false;
  if ((eventKindMask & event.kindMask) == 0) return StatusCode::Success;
  StackValue value;
  Executor executor(program, &event, &sequenceEvents);
  if (StatusCode status = executor.Execute(value); status != StatusCode::Success)
    return Traced(status);
  matched = value.present && value.AsBool();
  return StatusCode::Success;
}

}  // namespace RulqLib::VM

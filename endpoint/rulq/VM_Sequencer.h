#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "EventRecord.h"
#include "MemoryTracker.h"
#include "VM_Filter.h"

namespace RulqLib::VM {

// One partial match's hold on an event: the record stays alive and is counted once per tracker
// level, however many partial matches hold it. Moved, never copied.
class RetainedEvent {
 public:
  RetainedEvent(std::shared_ptr<const EventRecord> eventIn, Mem::Tracker* trackerIn,
                uint64_t termIndexIn);
  RetainedEvent(RetainedEvent&& other) noexcept;
  RetainedEvent& operator=(RetainedEvent&& other) noexcept;
  RetainedEvent(const RetainedEvent&) = delete;
  RetainedEvent& operator=(const RetainedEvent&) = delete;
  ~RetainedEvent();

  // Hands the event over uncounted.
  MatchedEvent Take();

  std::shared_ptr<const EventRecord> event;
  Mem::Tracker* tracker = nullptr;
  uint64_t termIndex = 0;

 private:
  void Release();
};

using RetainedEventList = Mem::TrackedVector<RetainedEvent>;

// The join key values encoded so that byte order is value order at every position: a type
// byte, then the value (numbers big-endian with the sign folded, every NaN one value above
// +inf, -0 as 0; texts with 0 escaped and a two-byte end). Null is the lone type byte 0, so
// events that both lack a key join each other.
using JoinKey = Mem::TrackedString;

struct StackValue;
// Appends one key value read as the given type; an absent value is null.
void AppendJoinValue(JoinKey& key, Types::PrimitiveTypeInfo type, const StackValue& value);

struct PartialState {
  RetainedEventList events;
  uint64_t start = 0;
  uint64_t deadline = 0;
  bool complete = false;
};

struct ExpiryEntry {
  uint64_t deadline = 0;
  JoinKey key;
};

struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};

struct ExpiryLess {
  using is_transparent = void;
  using View = std::pair<uint64_t, std::string_view>;
  static View Of(const ExpiryEntry& e) { return {e.deadline, e.key}; }
  static View Of(const View& v) { return v; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return Of(a) < Of(b);
  }
};

struct TermState {
  using States = std::map<JoinKey, PartialState, KeyLess,
                          Mem::TrackedAllocator<std::pair<const JoinKey, PartialState>>>;
  using Expiry = std::set<ExpiryEntry, ExpiryLess, Mem::TrackedAllocator<ExpiryEntry>>;

  explicit TermState(Mem::Tracker* trackerIn);

  Mem::Tracker* tracker;
  CompiledFilter filter;
  States states;
  Expiry expiry;  // one {deadline, key} per entry of states
  Mem::TrackedVector<Expression> keyPrograms;
  uint64_t index = 0;
};

// Memory a set of queries holds; an event shared by several holders goes to the last one met.
struct MemoryCounter {
  struct Pending {
    uint64_t seen = 0;
    uint64_t bytes = 0;
  };
  uint64_t sharedBytes = 0;
  uint64_t bytes = 0;
  std::unordered_map<const EventRecord*, Pending> pending;
  std::unordered_map<const EventRecord*, uint64_t> referenceOverrides;

  void AddStates(const TermState::States& states);
  void AddExpiry(const TermState::Expiry& expiry);
};

class Sequencer : public CompiledQuery {
 public:
  static constexpr uint64_t kNoDeadline = ~uint64_t{0};

  explicit Sequencer(Mem::Tracker* trackerIn);

  StatusCode ProcessEvent(const std::shared_ptr<const EventRecord>& event, bool& matched,
                          QueryMatch& match) override;
  // Drops partial matches by deadline across all terms, earliest first, until stop says enough.
  void Prune(const std::function<bool()>& stop) override;
  void AccountMemory(MemoryCounter& counter) override;
  uint64_t EvaluationNs() const override { return stats.total; }

  // What an event of a kind no term takes does to the sequence: the windows it closes.
  void ExpireBefore(uint64_t time);
  // The kinds of event some term or the terminating term tests.
  uint64_t EventKinds() const;
  bool WatchesAncestry() const;
  // No partial match is held: only an event of the first term can change the sequence.
  bool Idle() const;

  StatusCode ComputeJoinKey(const TermState& term, const EventRecord& event, JoinKey& out) const;
  void StorePartial(TermState& term, PartialState&& state, JoinKey&& key);
  void EraseState(TermState& term, std::string_view key);

  TimingStats stats;
  uint64_t maxspan = 0;  // ticks; 0 without a window
  Mem::TrackedVector<TermState> terms;
  // Zero or one entry, so that the until state is charged like the terms.
  Mem::TrackedVector<TermState> until;

 private:
  StatusCode Run(const std::shared_ptr<const EventRecord>& event, PartialState& completed);
  StatusCode MatchAfter(const TermState& term, const EventRecord& event,
                        const RetainedEventList& earlier, bool& matched);
  PartialState TakeState(TermState& term, TermState::States::iterator found);

  Mem::Tracker* tracker_;
  std::vector<const EventRecord*> sequenceEvents_;  // reused for every term test
};

}  // namespace RulqLib::VM

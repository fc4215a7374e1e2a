#pragma once

#include <cstdint>
#include <functional>
#include <unordered_set>

#include "EventRecord.h"
#include "MemoryTracker.h"
#include "VM_Filter.h"

namespace RulqLib::VM {

// Follows process lives through their events' ids; the sets are charged to the rule's tracker.
class ProcessSetChecker : public AncestryChecker {
 public:
  using PidSet = std::unordered_set<uint64_t, std::hash<uint64_t>, std::equal_to<uint64_t>,
                                    Mem::TrackedAllocator<uint64_t>>;

  ProcessSetChecker(Mem::Tracker* tracker, CompiledFilter&& filterIn);
  StatusCode Observe(const EventRecord& event) final;
  bool Answers(uint64_t pid) const final { return answerPids.count(pid) != 0; }

  CompiledFilter filter;
  PidSet matchedPids;
  PidSet answerPids;
  uint64_t pendingRemoval = 0;  // forgotten when the next event is observed

 protected:
  virtual void Update(const EventRecord& event) = 0;
  virtual void Forget(uint64_t pid);
  virtual void Record(uint64_t pid) { matchedPids.insert(pid); }
  void EraseBoth(uint64_t pid);
  void TakeOverFromParent(const EventRecord& event);
  bool Matched(uint64_t pid) const { return matchedPids.count(pid) != 0; }
};

// Processes that themselves produced a matching event since their last start.
class EventOf final : public ProcessSetChecker {
 public:
  using ProcessSetChecker::ProcessSetChecker;

 protected:
  void Update(const EventRecord& event) override;
  void Forget(uint64_t pid) override { answerPids.erase(pid); }
  void Record(uint64_t pid) override { answerPids.insert(pid); }
};

// Processes whose parent matched, and matched processes that then ran a new image.
class ChildOf final : public ProcessSetChecker {
 public:
  using ProcessSetChecker::ProcessSetChecker;

 protected:
  void Update(const EventRecord& event) override;
};

// Processes with a matched ancestor; a terminated id is forgotten only when it is reused.
class DescendantOf final : public ProcessSetChecker {
 public:
  using ProcessSetChecker::ProcessSetChecker;

 protected:
  void Update(const EventRecord& event) override;
};

}  // namespace RulqLib::VM

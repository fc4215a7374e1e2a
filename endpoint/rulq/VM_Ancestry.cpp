#include "VM_Ancestry.h"

#include "Log.h"

namespace RulqLib::VM {

using Lifecycle = ProcessLifecycle;

ProcessSetChecker::ProcessSetChecker(Mem::Tracker* tracker, CompiledFilter&& filterIn)
    : filter(std::move(filterIn)),
      matchedPids(0, std::hash<uint64_t>(), std::equal_to<uint64_t>(),
                  Mem::TrackedAllocator<uint64_t>(tracker)),
      answerPids(0, std::hash<uint64_t>(), std::equal_to<uint64_t>(),
                 Mem::TrackedAllocator<uint64_t>(tracker)) {
  matchedPids.max_load_factor(1.0f);
  answerPids.max_load_factor(1.0f);
}

void ProcessSetChecker::EraseBoth(uint64_t pid) {
  matchedPids.erase(pid);
  answerPids.erase(pid);
}

void ProcessSetChecker::Forget(uint64_t pid) { EraseBoth(pid); }

// A fork runs the parent's image: it stands where its parent stands.
void ProcessSetChecker::TakeOverFromParent(const EventRecord& event) {
  const bool parentMatched = Matched(event.parentPid);
  const bool parentAnswers = Answers(event.parentPid);
  EraseBoth(event.pid);
  if (parentMatched) matchedPids.insert(event.pid);
  if (parentAnswers) answerPids.insert(event.pid);
}

// The sets change before the inner filter runs, so a creation event that matches marks its
// own process; a termination is applied at the next event, which it still sees.
StatusCode ProcessSetChecker::Observe(const EventRecord& event) {
  if (event.pid == 0) return StatusCode::Success;
  if (pendingRemoval != 0) {
    Forget(pendingRemoval);
    pendingRemoval = 0;
  }
  Update(event);
  bool matched = false;
  if (StatusCode status = filter.Match(event, matched); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  if (matched) Record(event.pid);
  return StatusCode::Success;
}

void EventOf::Update(const EventRecord& event) {
  switch (event.lifecycle) {
    case Lifecycle::Created:
    case Lifecycle::Forked:
    case Lifecycle::Executed:
    case Lifecycle::AlreadyRunning: answerPids.erase(event.pid); break;
    case Lifecycle::Terminated: pendingRemoval = event.pid; break;
    case Lifecycle::Other: break;
  }
}

void ChildOf::Update(const EventRecord& event) {
  const uint64_t pid = event.pid;
  switch (event.lifecycle) {
    case Lifecycle::Created:
      EraseBoth(pid);
      if (Matched(event.parentPid)) answerPids.insert(pid);
      break;
    case Lifecycle::Forked: TakeOverFromParent(event); break;
    case Lifecycle::Executed:
      answerPids.erase(pid);
      if (Matched(pid)) {
        answerPids.insert(pid);
        matchedPids.erase(pid);
      }
      break;
    case Lifecycle::Terminated: pendingRemoval = pid; break;
    case Lifecycle::AlreadyRunning:
    case Lifecycle::Other: break;
  }
}

void DescendantOf::Update(const EventRecord& event) {
  const uint64_t pid = event.pid;
  switch (event.lifecycle) {
    case Lifecycle::Created:
    case Lifecycle::AlreadyRunning: {
      const bool below = Matched(event.parentPid) || Answers(event.parentPid);
      EraseBoth(pid);
      if (below) answerPids.insert(pid);
      break;
    }
    case Lifecycle::Forked: TakeOverFromParent(event); break;
    case Lifecycle::Executed:
      if (Matched(pid)) answerPids.insert(pid);
      break;
    case Lifecycle::Terminated:
    case Lifecycle::Other: break;
  }
}

}  // namespace RulqLib::VM

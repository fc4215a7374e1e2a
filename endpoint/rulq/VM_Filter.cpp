#include "VM_Filter.h"

#include "Log.h"
#include "PlatformTime.h"
#include "VM_Executor.h"

namespace RulqLib::VM {

StatusCode CompiledFilter::Match(const EventRecord& event, bool& matched) const {
  if ((eventKindMask & event.kindMask) == 0) {
    matched = false;
    return StatusCode::Success;
  }
  StackValue value;
  if (StatusCode status = program.Evaluate(&event, value); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  matched = value.present && value.AsBool();
  return StatusCode::Success;
}

StatusCode CompiledFilter::FeedAncestryCheckers(const EventRecord& event) {
  for (AncestryChecker* checker : program.ancestryCheckers) {
    if (StatusCode status = checker->Observe(event); status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return status;
    }
  }
  return StatusCode::Success;
}

StatusCode CompiledFilter::ProcessEvent(const std::shared_ptr<const EventRecord>& event,
                                        bool& matched, QueryMatch& match) {
  matched = false;
  if (!event) return StatusCode::InvalidParameter;
  stats.start = PlatformTime::GetMonotonicNs();
  StatusCode status = FeedAncestryCheckers(*event);
  bool found = false;
  if (status == StatusCode::Success) status = Match(*event, found);
  if (status == StatusCode::Success && found) {
    matched = true;
    match.events.assign(1, MatchedEvent{event, 0});
  }
  stats.Stop();
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

}  // namespace RulqLib::VM

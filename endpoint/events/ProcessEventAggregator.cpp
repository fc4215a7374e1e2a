#include "ProcessEventAggregator.h"

#include "Log.h"
#include "TraceStatus.h"

namespace {

constexpr uint32_t kAlreadyRunning = 3;

}  // namespace

ProcessEventAggregator& ProcessEventAggregator::Instance() {
  static ProcessEventAggregator instance;
  return instance;
}

StatusCode ProcessEventAggregator::GetKey(const std::shared_ptr<Event>& event,
                                          std::string& key) const {
  // Without a unique pid unrelated processes would share one key and be folded together.
  if (event == nullptr || !event->HasUniquePid()) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  std::string uniquePid = event->GetUniquePid();
  if (uniquePid.empty()) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  key = std::move(uniquePid);
  return StatusCode::Success;
}

bool ProcessEventAggregator::IsContinuation(const std::shared_ptr<Event>& aggregate,
                                            const std::shared_ptr<Event>& next) const {
  if (aggregate == nullptr || next == nullptr) return false;
  std::string last;
  std::string first;
  if (!FirstAndLastAction(*aggregate, nullptr, &last) || !FirstAndLastAction(*next, &first, nullptr))
    return false;
  return (last == "fork" && (first == "exec" || first == "end")) ||
         (last == "exec" && first == "end");
}

void ProcessEventAggregator::Merge(std::shared_ptr<Event>& aggregate,
                                   const std::shared_ptr<Event>& event) const {
  MergeAs(EventType::Process, aggregate, event);
}

bool ProcessEventAggregator::Accepts(const std::shared_ptr<Event>& event) const {
  if (event == nullptr || event->GetEventType() != EventType::Process) return false;
  return !event->HasOpcode() || event->GetOpcode() != kAlreadyRunning;
}

bool ProcessEventAggregator::IsEnd(const std::shared_ptr<Event>& event) const {
  std::string last;
  return event != nullptr && FirstAndLastAction(*event, nullptr, &last) && last == "end";
}

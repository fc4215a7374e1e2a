#include "EventFilterMetrics.h"

#include "EventFilterList.h"
#include "Exceptionlist.h"
#include "TraceStatus.h"
#include "Value.h"

namespace Artifacts {

void AddEventFilterMetrics(Value::Map& document) {
  Value::Map zivededi, metrics, block;
  StatusCode status = document.GetOrAddMap("Zivededi", zivededi);
  if (status == StatusCode::Success) status = zivededi.GetOrAddMap("metrics", metrics);
  if (status == StatusCode::Success) status = metrics.GetOrAddMap("event_filter", block);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  const EventFilterList& lists = EventFilterList::Global();
  block.SetU32("active_user_count", static_cast<uint32_t>(lists.UserEntryCount()));
  block.SetU32("active_global_count", static_cast<uint32_t>(lists.GlobalEntryCount()));
  Value::Map global;
  status = lists.ReadGlobal([&global](const FilterLib::FilterList& list) {
    return FilterLib::WriteHitStatistics(list, global);
  });
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return;
  }
  block.MoveMapIn("global", global);
}

}  // namespace Artifacts

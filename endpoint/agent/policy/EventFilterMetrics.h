#pragma once

namespace Value {
class Map;
}

namespace Artifacts {

// "Zivededi.metrics.event_filter" of a metrics document: the entry counts of both event filter
// lists and, while a global filter has dropped events, the hits of each such filter.
void AddEventFilterMetrics(Value::Map& document);

}  // namespace Artifacts

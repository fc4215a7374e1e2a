#pragma once

namespace Value {
class Map;
}

namespace Agent {

// `agent.id` from the process-wide agent id, also when that is empty.
void AddAgentFields(Value::Map& document);

}  // namespace Agent

#include "Agent.h"

#include "AgentGlobals.h"
#include "Log.h"
#include "Value.h"

namespace Agent {

void AddAgentFields(Value::Map& document) {
  Value::Map agent;
  StatusCode status = document.GetOrAddMap("agent", agent);
  if (status == StatusCode::Success)
    status = agent.SetStringMove("id", AgentGlobals::Instance().AgentId.Get());
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

}  // namespace Agent

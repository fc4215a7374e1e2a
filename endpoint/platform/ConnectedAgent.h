#pragma once

#include <atomic>
#include <cstdint>

namespace AgentComms {

// The pid of the management agent connected over the agent control channel; -1 when none.
// Written by the channel when the connection changes.
extern std::atomic<int32_t> ConnectedAgentPid;

}  // namespace AgentComms

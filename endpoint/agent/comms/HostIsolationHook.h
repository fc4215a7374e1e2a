#pragma once

#include <cstdint>

#include "StatusCode.h"

// What host isolation keeps of the agent connection: an endpoint whose management agent stays
// away is orphaned, and isolation is suspended until the agent is back, so that nobody is left
// with a host that cannot be released.
namespace HostIsolationHook {

// Set by host isolation while an isolation is in force.
void SetIsolationInForce(bool inForce);
bool IsolationInForce();
bool Orphaned();
// The agent pid of the last connection change; -1 while disconnected.
int32_t AgentPid();

// Once per orphaned period; suspends an isolation in force by a policy re-application.
void MarkOrphaned();
// The "hostIsolation" connection callback: the agent is back, an orphaned isolation returns.
void OnConnectionChange(int32_t agentPid);

// Registers and removes the connection callback.
StatusCode Start();
void Stop();

void ResetForTest();

}  // namespace HostIsolationHook

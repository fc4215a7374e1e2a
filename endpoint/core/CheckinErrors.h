#pragma once

#include <cstdint>
#include <vector>

// The errors the agent reports to the management agent at its next check-in, oldest first.
namespace AgentContext {

// An error already listed is not added twice.
void SetCheckinError(int32_t code);
void UnsetCheckinError(int32_t code);
// Logs each entry as it goes.
void ClearCheckinErrors();
std::vector<int32_t> CheckinErrors();

}  // namespace AgentContext

#pragma once

#include <atomic>
#include <cstdint>

// Set by the local stop command when the stop is part of an uninstall; never cleared. From then
// on the enrichment thread lets only the agent's own uninstall process through.
extern std::atomic<uint8_t> UninstallStopRequested;

#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "PolicyConfig.h"
#include "StatusCode.h"

// Command 11: how the running service stands, and in test mode a hook that waits for a policy
// to be received and answered.
namespace ServiceCommsFunctions {

// What the status command reads from the rest of the service; tests supply their own.
struct StatusSources {
  std::function<bool()> testModeActive;
  std::function<bool()> agentConnected;
  std::function<int32_t()> agentPid;
  std::function<PolicyConfig::StoredPolicyResponse()> storedResponse;
  std::function<StatusCode(std::string& text, std::string& time)> readConfig;
  std::function<void(int64_t& seconds, uint64_t& nanoseconds)> wakeManifestMonitor;
  // Wall-clock seconds since the epoch.
  std::function<int64_t()> nowSeconds;
  // Waits up to the time on the service's stop event.
  std::function<void(uint32_t ms)> waitStop;
  std::function<bool()> stopped;
};

StatusSources ServiceStatusSources();

// The longest wait a test-mode request may ask for, in seconds; the command line caps it too.
constexpr int64_t kMaxStatusWaitSeconds = 30;

StatusCode HandleStatus(const std::string& request, std::string& reply);
StatusCode HandleStatusWith(const StatusSources& sources, const std::string& request,
                            std::string& reply);

}  // namespace ServiceCommsFunctions

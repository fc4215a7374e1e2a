#pragma once

#include <cstdint>
#include <functional>

// Wakes the artifact manifest monitor so it checks at once. Until a monitor installs its hook,
// no check has ever happened and the time of the last one is (0, 0).
namespace Artifacts {

struct CheckTime {
  int64_t seconds = 0;
  uint64_t nanoseconds = 0;
};

using UpdateCheckHook = std::function<CheckTime()>;
void SetUpdateCheckHook(UpdateCheckHook hook);
// The time of the last check, as the monitor reports it.
CheckTime TriggerUpdateCheck();

}  // namespace Artifacts

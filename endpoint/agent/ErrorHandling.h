#pragma once

#include <cstdint>

// The process's terminate handler: names the escaping exception in the log at critical level,
// lets logging write out what is queued, and aborts. It never hangs: when a logging lock is
// held for good, the critical line goes straight into the log file queue, and the process
// aborts once the time-out has passed whatever the logging threads do.
namespace ErrorHandling {

constexpr uint32_t kLogWaitMs = 1000;
constexpr uint32_t kStopWaitMs = 10000;

[[noreturn]] void OnTerminate();

}  // namespace ErrorHandling

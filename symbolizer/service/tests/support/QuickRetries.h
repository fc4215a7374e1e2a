#pragma once

#include <chrono>

namespace symbolizer::testing {

// The client still retries as often as in service, but without the service's waits: those
// are what a test of a failing database would otherwise spend its time on.
inline std::chrono::nanoseconds QuickRetryBackoff(int) { return std::chrono::milliseconds(1); }

}  // namespace symbolizer::testing

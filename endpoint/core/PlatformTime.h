#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "Mutex.h"
#include "StatusCode.h"

namespace PlatformTime {

// Every clock read of the agent goes through this one function, so tests can show clock steps
// and failures without touching the host. nullptr restores clock_gettime.
using ClockFunction = int (*)(clockid_t clock, timespec* out);
void SetClockFunction(ClockFunction function);

StatusCode ClockGetTime(clockid_t clock, timespec& out);
StatusCode GetRealTime(timespec& out);
// 0 when the clock cannot be read.
uint64_t GetMonotonicMs();
uint64_t GetMonotonicUs();
uint64_t GetMonotonicNs();
// Nanoseconds since the epoch; out is left alone when the clock cannot be read.
void GetRealTimeNs(uint64_t& out);

}  // namespace PlatformTime

namespace TimeLib {

// Overflow (count unchanged) when seconds * 10^9 or the sum does not fit in 64 bits.
StatusCode AddSeconds(uint64_t& nanoseconds, uint64_t seconds);
// "YYYY-MM-DD HH:MM:SS.nnnnnnnnnZ" in UTC.
StatusCode FormatUtc(const timespec& time, std::string& out);

}  // namespace TimeLib

namespace TimeUtils {

// Converts kernel stamps counted from boot (CLOCK_BOOTTIME) to nanoseconds since the epoch.
// The boot time is CLOCK_REALTIME minus CLOCK_BOOTTIME, cached and refreshed when the wall
// clock steps by more than 2 s; the btime line of /proc/stat is read only when the clocks fail.
class BootTimeCache {
 public:
  explicit BootTimeCache(std::string procStatPath = "/proc/stat");
  StatusCode Convert(uint64_t& out, uint64_t sinceBoot);

 private:
  StatusCode Examine(bool coarseOk, uint64_t coarseNow);

  const std::string procStatPath_;
  Mutex mutex_;
  std::atomic<uint64_t> bootTime_{0};
  std::atomic<uint64_t> nextCheck_{0};
  int64_t lastOffset_ = 0;
  bool haveOffset_ = false;
};

StatusCode BootRelativeToWallClock(uint64_t& out, uint64_t sinceBoot);

}  // namespace TimeUtils

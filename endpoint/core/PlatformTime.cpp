#include "PlatformTime.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "SystemStatus.h"

namespace PlatformTime {

namespace {
std::atomic<ClockFunction> gClock{&clock_gettime};
}

void SetClockFunction(ClockFunction function) {
  gClock.store(function != nullptr ? function : &clock_gettime, std::memory_order_release);
}

StatusCode ClockGetTime(clockid_t clock, timespec& out) {
  if (gClock.load(std::memory_order_acquire)(clock, &out) != 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  return StatusCode::Success;
}

StatusCode GetRealTime(timespec& out) { return ClockGetTime(CLOCK_REALTIME, out); }

uint64_t GetMonotonicMs() {
  timespec now;
  if (ClockGetTime(CLOCK_MONOTONIC, now) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint64_t GetMonotonicUs() {
  timespec now;
  if (ClockGetTime(CLOCK_MONOTONIC, now) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

uint64_t GetMonotonicNs() {
  timespec now;
  if (ClockGetTime(CLOCK_MONOTONIC, now) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void GetRealTimeNs(uint64_t& out) {
  timespec now;
  if (GetRealTime(now) != 0) return;
  uint64_t ns = static_cast<uint64_t>(now.tv_nsec);
  if (TimeLib::AddSeconds(ns, static_cast<uint64_t>(now.tv_sec)) != 0) return;
  out = ns;
}

}  // namespace PlatformTime

namespace TimeLib {

StatusCode AddSeconds(uint64_t& nanoseconds, uint64_t seconds) {
  uint64_t product = 0;
  uint64_t sum = 0;
  if (__builtin_mul_overflow(seconds, uint64_t{1000000000}, &product) ||
      __builtin_add_overflow(nanoseconds, product, &sum)) {
    NV_TRACE_RETURN(StatusCode::Overflow);
    return StatusCode::Overflow;
  }
  nanoseconds = sum;
  return StatusCode::Success;
}

StatusCode FormatUtc(const timespec& time, std::string& out) {
  tm utc;
  if (gmtime_r(&time.tv_sec, &utc) == nullptr) {
    NV_TRACE_RETURN(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  char text[80];
  const size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  if (length == 0) {
    NV_TRACE_RETURN(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  snprintf(text + length, sizeof text - length, ".%09ldZ", static_cast<long>(time.tv_nsec));
  out = text;
  return StatusCode::Success;
}

}  // namespace TimeLib

namespace TimeUtils {

namespace {
constexpr uint64_t kCheckIntervalNs = 1000000000u;
constexpr int64_t kStepNs = 2000000000;

// The btime line in nanoseconds since the epoch; out is not written on failure.
StatusCode ReadBootTime(const std::string& procStatPath, uint64_t& out) {
  FILE* file = fopen(procStatPath.c_str(), "re");
  if (file == nullptr) {
    NV_LOG(LogError, "Error opening file /proc/stat");
    return StatusCode::InvalidFile;
  }
  char* line = nullptr;
  size_t capacity = 0;
  StatusCode status = StatusCode::InvalidInput;
  while (getline(&line, &capacity, file) != -1) {
    unsigned long long seconds = 0;
    if (strncmp(line, "btime ", 6) == 0 && sscanf(line + 6, "%llu", &seconds) == 1) {
      uint64_t ns = 0;
      out = __builtin_mul_overflow(static_cast<uint64_t>(seconds), uint64_t{1000000000}, &ns)
                ? UINT64_MAX
                : ns;
      status = StatusCode::Success;
      break;
    }
  }
  free(line);
  fclose(file);
  if (status != 0) NV_LOG(LogDebug, "No btime line in /proc/stat");
  return status;
}

bool ReadNs(clockid_t clock, uint64_t& out) {
  timespec now;
  if (PlatformTime::ClockGetTime(clock, now) != 0) return false;
  out = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  return true;
}
}  // namespace

BootTimeCache::BootTimeCache(std::string procStatPath) : procStatPath_(std::move(procStatPath)) {}

StatusCode BootTimeCache::Examine(bool coarseOk, uint64_t coarseNow) {
  ScopedLock locked(mutex_);
  uint64_t real = 0;
  uint64_t boot = 0;
  const bool offsetOk = ReadNs(CLOCK_REALTIME, real) && ReadNs(CLOCK_BOOTTIME, boot) && real > boot;
  int64_t offset = 0;
  bool stepped = false;
  if (!offsetOk) {
    NV_TRACE_RETURN(StatusCode::ExternalFailure);
  } else {
    offset = static_cast<int64_t>(real - boot);
    stepped = haveOffset_ && (offset - lastOffset_ > kStepNs || lastOffset_ - offset > kStepNs);
  }

  const uint64_t cached = bootTime_.load(std::memory_order_relaxed);
  if (cached == 0 || stepped) {
    uint64_t fresh = 0;
    if (offsetOk) {
      fresh = static_cast<uint64_t>(offset);
    } else {
      const StatusCode status = ReadBootTime(procStatPath_, fresh);
      if (status != 0) {
        if (cached == 0) {
          NV_TRACE_RETURN(status);
          return status;
        }
        fresh = cached;
      }
    }
    if (stepped) {
      NV_LOG(LogInfo, "System clock step of ~%lld s detected, refreshing cached boot time",
             static_cast<long long>((offset - lastOffset_) / 1000000000));
    }
    bootTime_.store(fresh, std::memory_order_relaxed);
  }
  if (offsetOk && (cached == 0 || stepped || !haveOffset_)) {
    lastOffset_ = offset;
    haveOffset_ = true;
  }
  if (coarseOk) nextCheck_.store(coarseNow + kCheckIntervalNs, std::memory_order_relaxed);
  return StatusCode::Success;
}

StatusCode BootTimeCache::Convert(uint64_t& out, uint64_t sinceBoot) {
  uint64_t coarse = 0;
  const bool coarseOk = ReadNs(CLOCK_MONOTONIC_COARSE, coarse);
  if (bootTime_.load(std::memory_order_relaxed) == 0 || !coarseOk ||
      coarse >= nextCheck_.load(std::memory_order_relaxed)) {
    const StatusCode status = Examine(coarseOk, coarse);
    if (status != 0) return status;
  }
  const uint64_t bootTime = bootTime_.load(std::memory_order_relaxed);
  if (__builtin_add_overflow(bootTime, sinceBoot, &out)) {
    out = UINT64_MAX;
    NV_TRACE_SET(StatusCode::Overflow);
  }
  return StatusCode::Success;
}

StatusCode BootRelativeToWallClock(uint64_t& out, uint64_t sinceBoot) {
  static BootTimeCache* cache = new BootTimeCache();
  return cache->Convert(out, sinceBoot);
}

}  // namespace TimeUtils

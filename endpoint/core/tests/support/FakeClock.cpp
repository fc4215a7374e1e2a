#include "support/FakeClock.h"

#include <atomic>
#include <cerrno>

#include "PlatformTime.h"

namespace {

// Agent threads read the clocks while a test sets them.
constexpr int kClocks = 16;
std::atomic<uint64_t> gNs[kClocks];
std::atomic<bool> gFail[kClocks];

int Read(clockid_t clock, timespec* out) {
  if (clock < 0 || clock >= kClocks || gFail[clock]) {
    errno = EINVAL;
    return -1;
  }
  const uint64_t ns = gNs[clock].load();
  out->tv_sec = static_cast<time_t>(ns / 1000000000u);
  out->tv_nsec = static_cast<long>(ns % 1000000000u);
  return 0;
}

}  // namespace

FakeClock::FakeClock() {
  for (int i = 0; i < kClocks; ++i) {
    gNs[i].store(0);
    gFail[i].store(false);
  }
  PlatformTime::SetClockFunction(&Read);
}

FakeClock::~FakeClock() { PlatformTime::SetClockFunction(nullptr); }

void FakeClock::Set(clockid_t clock, uint64_t ns) { gNs[clock].store(ns); }
void FakeClock::Advance(clockid_t clock, uint64_t ns) { gNs[clock].fetch_add(ns); }
void FakeClock::Fail(clockid_t clock, bool fail) { gFail[clock].store(fail); }
uint64_t FakeClock::Get(clockid_t clock) const { return gNs[clock].load(); }

#include "support/FakeClock.h"

#include <cerrno>

#include "PlatformTime.h"

namespace {

constexpr int kClocks = 16;
uint64_t gNs[kClocks];
bool gFail[kClocks];

int Read(clockid_t clock, timespec* out) {
  if (clock < 0 || clock >= kClocks || gFail[clock]) {
    errno = EINVAL;
    return -1;
  }
  out->tv_sec = static_cast<time_t>(gNs[clock] / 1000000000u);
  out->tv_nsec = static_cast<long>(gNs[clock] % 1000000000u);
  return 0;
}

}  // namespace

FakeClock::FakeClock() {
  for (int i = 0; i < kClocks; ++i) {
    gNs[i] = 0;
    gFail[i] = false;
  }
  PlatformTime::SetClockFunction(&Read);
}

FakeClock::~FakeClock() { PlatformTime::SetClockFunction(nullptr); }

void FakeClock::Set(clockid_t clock, uint64_t ns) { gNs[clock] = ns; }
void FakeClock::Advance(clockid_t clock, uint64_t ns) { gNs[clock] += ns; }
void FakeClock::Fail(clockid_t clock, bool fail) { gFail[clock] = fail; }
uint64_t FakeClock::Get(clockid_t clock) const { return gNs[clock]; }

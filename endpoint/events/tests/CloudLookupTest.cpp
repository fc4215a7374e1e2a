#include "CloudLookup.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/FakeClock.h"

namespace {

struct Case {
  const char* name;
  bool stopping;
  bool enabled;
  uint64_t ageMs;
  bool kept;
};

TEST(CloudLookupExpiry, DropsOnlyAResultOlderThanItsLifetimeWhileEnabled) {
  FakeClock clock;
  const uint64_t nowMs = 1000000;
  clock.Set(CLOCK_MONOTONIC, nowMs * 1000000ull);
  for (const Case& c : {Case{"fresh", false, true, 300000, true},
                        Case{"old", false, true, 300001, false},
                        Case{"stopping", true, true, 900000, true},
                        Case{"disabled", false, false, 900000, true}}) {
    SCOPED_TRACE(c.name);
    CloudLookup::State state;
    state.stopping = c.stopping;
    state.enabled = c.enabled;
    state.result = std::make_shared<CloudLookup::Result>();
    state.result->TimeMs = nowMs - c.ageMs;
    CloudLookup::ExpireResult(&state);
    EXPECT_EQ(state.result != nullptr, c.kept);
  }
  CloudLookup::State empty;
  empty.enabled = 1;
  CloudLookup::ExpireResult(&empty);
  EXPECT_EQ(empty.result, nullptr);
  // The process-wide state is never enabled: the job leaves it as it is.
  CloudLookup::ExpireResult(nullptr);
  EXPECT_EQ(CloudLookup::Global().enabled.load(), 0);
}

}  // namespace

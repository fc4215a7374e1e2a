#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "DropCounter.h"
#include "support/LogCapture.h"

namespace {

// Each step: what is added (or raised to), then a report at the given time, and whether a line
// comes out with which totals.
struct Step {
  uint64_t add;
  uint64_t raiseTo;
  uint64_t nowMs;
  bool logs;
  const char* line;
};

TEST(DropCounterTest, ReportsOnlyGrowthAndAtMostOncePerInterval) {
  const Step steps[] = {
      {0, 0, 10, false, nullptr},                                            // nothing lost
      {3, 0, 20, true, "Stage: 3 dropped in total (3 since the last report)"},  // first loss
      {2, 0, 500, false, nullptr},                                           // inside the interval
      {0, 0, 1019, false, nullptr},                                          // still inside
      {0, 0, 1020, true, "Stage: 5 dropped in total (2 since the last report)"},
      {0, 0, 5000, false, nullptr},                                          // no growth
      {0, 4, 6000, false, nullptr},                                          // raise never lowers
      {0, 9, 6001, true, "Stage: 9 dropped in total (4 since the last report)"},
  };
  DropCounter counter("Stage", 1000);
  LogCapture log({LogWarning});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.nowMs);
    log.Clear();
    if (step.add != 0) counter.Add(step.add);
    if (step.raiseTo != 0) counter.RaiseTo(step.raiseTo);
    EXPECT_EQ(counter.Report(step.nowMs), step.logs);
    ASSERT_EQ(log.Lines().size(), step.logs ? 1u : 0u);
    if (step.logs) {
      EXPECT_EQ(log.Count(step.line), 1u) << log.Lines()[0];
    }
  }
  EXPECT_EQ(counter.Total(), 9u);
}

TEST(DropCounterTest, ConcurrentAddsAreAllCountedAndOneReporterWins) {
  DropCounter counter("Stage", 1000);
  LogCapture log({LogWarning});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 10000; ++i) {
        counter.Add();
        counter.Report(100);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter.Total(), 40000u);
  // All reports fell in one interval: exactly the first one logged.
  EXPECT_EQ(log.Count("dropped in total"), 1u);
}

}  // namespace

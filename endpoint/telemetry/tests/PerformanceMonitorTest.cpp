#include "PerformanceMonitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "Value.h"

namespace {

// What the procfs readers answer, changed by the test between cycles.
struct ProcessFiguresOfMonitor {
  uint64_t userNs = 0, systemNs = 0, resident = 50 << 20;
  bool cpuFails = false;
  uint64_t nowMs = 1000000;
  uint32_t processors = 4;
};

class PerformanceMonitorTest : public testing::Test {
 protected:
  void SetUp() override {
    PerformanceMonitor::Readers r;
    r.cpu = [this](uint64_t& user, uint64_t& system) {
      if (f_.cpuFails) return StatusCode(StatusCode::NotFound);
      user = f_.userNs;
      system = f_.systemNs;
      return StatusCode(StatusCode::Success);
    };
    r.resident = [this](uint64_t& bytes) {
      bytes = f_.resident;
      return StatusCode(StatusCode::Success);
    };
    r.monotonicMs = [this] { return f_.nowMs; };
    r.processors = [this] { return f_.processors; };
    monitor().SetReaders(std::move(r));
    monitor().Shutdown();
    // Long after the start: idle samples are dropped.
    AgentGlobals::Instance().AgentStartMs.Set(1);
    monitor().TakeBaseline();
  }
  void TearDown() override {
    monitor().SetReaders(PerformanceMonitor::Readers());
    monitor().Shutdown();
  }
  static PerformanceMonitor& monitor() { return PerformanceMonitor::Instance(); }
  // One 5-second cycle in which the process used the given CPU percent of one processor.
  void CycleUsing(double percent) {
    f_.nowMs += 5000;
    f_.userNs += static_cast<uint64_t>(percent / 100 * 5e9 * 0.75);
    f_.systemNs += static_cast<uint64_t>(percent / 100 * 5e9 * 0.25);
    monitor().Cycle();
  }
  static double At(const Value::Map& document, const char* path) {
    double value = -1;
    document.GetAtPath(path, value);
    return value;
  }

  ProcessFiguresOfMonitor f_;
};

TEST_F(PerformanceMonitorTest, PercentagesAreOfTheWholeHostAndBucketsOfFivePercent) {
  struct Case {
    double processPercent;
    double hostPercent;
    size_t bucket;
  };
  const Case cases[] = {{60, 15, 3}, {150, 37.5, 7}, {380, 95, 19}, {800, 200, 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processPercent);
    monitor().Shutdown();
    monitor().TakeBaseline();
    CycleUsing(c.processPercent);
    const PerformanceMonitor::Snapshot s = monitor().TakeSnapshot();
    EXPECT_EQ(s.histogram[c.bucket], 1u);
    Value::Map document;
    Metadata::BuildEndpointMetrics(document);
    EXPECT_NEAR(At(document, "Zivededi.metrics.cpu.endpoint.mean"), c.hostPercent, 1e-6);
    EXPECT_NEAR(At(document, "Zivededi.metrics.cpu.endpoint.latest"), c.hostPercent, 1e-6);
    uint64_t latest = 0;
    document.GetAtPath("Zivededi.metrics.memory.endpoint.private.latest", latest);
    EXPECT_EQ(latest, 50u << 20);
    Value::Map histogram;
    ASSERT_EQ(document.GetAtPath("Zivededi.metrics.cpu.endpoint.histogram", histogram),
              StatusCode::Success);
    uint64_t count = 0, edge = 0;
    histogram.GetArrayU64("counts", c.bucket, count);
    histogram.GetArrayU64("values", 19, edge);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(edge, 100u);
  }
}

TEST_F(PerformanceMonitorTest, IdleSamplesCountOnlyInTheFirstTenSecondsAfterTheStart) {
  AgentGlobals::Instance().AgentStartMs.Set(static_cast<int64_t>(f_.nowMs));
  CycleUsing(0);
  CycleUsing(0);
  CycleUsing(0);
  EXPECT_EQ(monitor().TakeSnapshot().histogram[0], 2u);
  CycleUsing(40);
  EXPECT_EQ(monitor().TakeSnapshot().cpu.count, 3u);
}

TEST_F(PerformanceMonitorTest, AFailedCpuReadKeepsTheLastGoodBaseline) {
  CycleUsing(20);
  f_.cpuFails = true;
  CycleUsing(20);
  f_.cpuFails = false;
  // Two periods of 20 % against the last good reading: still 20 %, not more.
  CycleUsing(20);
  const PerformanceMonitor::Snapshot s = monitor().TakeSnapshot();
  EXPECT_EQ(s.cpu.count, 2u);
  EXPECT_NEAR(s.cpu.last, 20, 1e-6);
  // Memory was sampled in every cycle.
  EXPECT_EQ(s.resident.count, 3u);
}

TEST_F(PerformanceMonitorTest, BeforeTheFirstCycleTheBlocksAreEmptyMaps) {
  PerformanceMonitor fresh;
  EXPECT_FALSE(fresh.Queryable());
  monitor().Start();
  monitor().Stop();
  // A stopped worker leaves the monitor not queryable.
  Value::Map document;
  Metadata::BuildEndpointMetrics(document);
  Value::Map cpu, memory;
  ASSERT_EQ(document.GetAtPath("Zivededi.metrics.cpu.endpoint", cpu), StatusCode::Success);
  ASSERT_EQ(document.GetAtPath("Zivededi.metrics.memory.endpoint.private", memory),
            StatusCode::Success);
  EXPECT_TRUE(cpu.IsEmpty());
  EXPECT_TRUE(memory.IsEmpty());
}

}  // namespace

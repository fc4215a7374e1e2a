#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DocumentVolumeMonitor.h"
#include "EventPerformanceMonitor.h"
#include "Metadata.h"
#include "MetricsBlocks.h"
#include "ReputationLookups.h"
#include "SystemImpactTable.h"
#include "Value.h"
#include "support/FakeClock.h"

namespace {

std::shared_ptr<ThreadInfo> ThreadOf(const char* name, uint64_t startMs, uint64_t endMs,
                                     long cpuSeconds, long cpuNanoseconds) {
  auto info = std::make_shared<ThreadInfo>();
  info->name = name;
  info->times.startMonotonicMs = startMs;
  info->times.endMonotonicMs = endMs;
  info->times.userCpu.tv_sec = cpuSeconds;
  info->times.systemCpu.tv_nsec = cpuNanoseconds;
  return info;
}

TEST(MetricsBlocks, ThreadsCarryTheirCpuShareBusiestFirstAndShortOnesLast) {
  const std::vector<std::shared_ptr<ThreadInfo>> threads = {
      ThreadOf("short", 95000, 0, 3, 0),          // 5 s exactly: no share
      ThreadOf("tenSeconds", 90000, 0, 0, 500000000),  // 0.5 s of 10 s
      ThreadOf("ended", 10000, 30000, 2, 0),      // 2 s of 20 s, ended
      ThreadOf("brief", 99000, 0, 0, 0),
  };
  const auto ranked = MetricsBlocks::RankThreads(threads, 100000);
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_EQ(ranked[0].name, "ended");
  EXPECT_DOUBLE_EQ(ranked[0].mean, 10.0);
  EXPECT_EQ(ranked[1].name, "tenSeconds");
  EXPECT_DOUBLE_EQ(ranked[1].mean, 5.0);
  EXPECT_FALSE(ranked[2].hasMean);
  EXPECT_FALSE(ranked[3].hasMean);

  Value::Map metrics;
  MetricsBlocks::WriteThreads(metrics, ranked);
  Value::Map first, last;
  ASSERT_EQ(metrics.GetMapFromArray("threads", 1, first), StatusCode::Success);
  double mean = 0;
  EXPECT_EQ(first.GetAtPath("cpu.mean", mean), StatusCode::Success);
  EXPECT_DOUBLE_EQ(mean, 5.0);
  ASSERT_EQ(metrics.GetMapFromArray("threads", 3, last), StatusCode::Success);
  EXPECT_FALSE(last.Contains("cpu"));
}

TEST(MetricsBlocks, OnlyTheMountsOnTheAgentsDeviceAreItsDrive) {
  std::vector<SystemLib::MountEntry> mounts(3);
  mounts[0].mountPoint = "/";
  mounts[0].device = "/dev/sda1";
  mounts[0].type = "ext4";
  mounts[0].totalBlocks = 100;
  mounts[0].freeBlocks = 40;
  mounts[0].availableBlocks = 30;
  mounts[0].fragmentSize = 4096;
  mounts[1] = mounts[0];
  mounts[1].mountPoint = "/opt";
  mounts[1].type = "apfs";
  mounts[2] = mounts[0];
  mounts[2].mountPoint = "/gone";
  const auto deviceOf = [](const std::string& path, dev_t& device) {
    if (path == "/gone") return false;
    device = path == "/" ? 7 : 9;
    return true;
  };
  Value::Map metrics;
  MetricsBlocks::WriteDisks(metrics, mounts, 9, deviceOf);
  size_t count = 0;
  ASSERT_EQ(metrics.GetVectorSize("disks", count), StatusCode::Success);
  ASSERT_EQ(count, 3u);
  struct Expected {
    const char* mount;
    uint64_t free;
    bool drive;
  };
  const Expected expected[] = {{"/", 40 * 4096, false}, {"/opt", 30 * 4096, true}, {"/gone", 40 * 4096, false}};
  for (size_t i = 0; i < 3; ++i) {
    Value::Map disk;
    ASSERT_EQ(metrics.GetMapFromArray("disks", i, disk), StatusCode::Success);
    std::string mount;
    uint64_t free = 0, total = 0;
    disk.GetString("mount", mount);
    disk.GetU64("free", free);
    disk.GetU64("total", total);
    EXPECT_EQ(mount, expected[i].mount);
    EXPECT_EQ(free, expected[i].free) << mount;
    EXPECT_EQ(total, 100u * 4096) << mount;
    EXPECT_EQ(disk.Contains("endpoint_drive"), expected[i].drive) << mount;
  }
}

TEST(MetricsBlocks, UptimeIsWholeSecondsOfTheHostAndSinceTheStart) {
  Value::Map metrics;
  MetricsBlocks::WriteUptime(metrics, 86400999, 86396000);
  uint64_t system = 0, endpoint = 0;
  metrics.GetAtPath("uptime.system", system);
  metrics.GetAtPath("uptime.endpoint", endpoint);
  EXPECT_EQ(system, 86400u);
  EXPECT_EQ(endpoint, 4u);
}

TEST(MetricsBlocks, DocumentsVolumeHasEveryKindSourcesWhereCountedAndTheOverallSum) {
  DocumentVolumeMonitor& monitor = DocumentVolumeMonitor::Global();
  monitor.Reset();
  Value::Map before;
  MetricsBlocks::WriteDocumentsVolume(before);
  Value::Map volume;
  ASSERT_EQ(before.GetMap("documents_volume", volume), StatusCode::Success);
  std::vector<std::string> keys;
  volume.GetKeys(keys);
  EXPECT_EQ(keys.size(), 12u);
  for (const std::string& key : keys) {
    uint64_t sent = 99;
    EXPECT_EQ(volume.GetAtPath(key + ".sent_count", sent), StatusCode::Success) << key;
    EXPECT_EQ(sent, 0u) << key;
    Value::Map kind;
    volume.GetMap(key, kind);
    EXPECT_FALSE(kind.Contains("sources")) << key;
  }

  for (const uint64_t bytes : {100, 200, 300}) {
    monitor.Count(DocumentVolumeMonitor::ProcessEvents, bytes, false, "creation", 0, "");
  }
  monitor.Count(DocumentVolumeMonitor::ProcessEvents, 50, true, "creation", 0, "");
  Value::Map after;
  MetricsBlocks::WriteDocumentsVolume(after);
  for (const char* path : {"documents_volume.process_events", "documents_volume.overall"}) {
    uint64_t sent = 0, sentBytes = 0, suppressed = 0, suppressedBytes = 0;
    after.GetAtPath(std::string(path) + ".sent_count", sent);
    after.GetAtPath(std::string(path) + ".sent_bytes", sentBytes);
    after.GetAtPath(std::string(path) + ".suppressed_count", suppressed);
    after.GetAtPath(std::string(path) + ".suppressed_bytes", suppressedBytes);
    EXPECT_EQ(sent, 3u) << path;
    EXPECT_EQ(sentBytes, 600u) << path;
    EXPECT_EQ(suppressed, 1u) << path;
    EXPECT_EQ(suppressedBytes, 50u) << path;
  }
  Value::Map process, source, overall;
  ASSERT_EQ(after.GetAtPath("documents_volume.process_events", process), StatusCode::Success);
  ASSERT_EQ(process.GetMapFromArray("sources", 0, source), StatusCode::Success);
  std::string name;
  uint64_t sourceSent = 0;
  source.GetString("source", name);
  source.GetU64("sent_bytes", sourceSent);
  EXPECT_EQ(name, "creation");
  EXPECT_EQ(sourceSent, 600u);
  ASSERT_EQ(after.GetAtPath("documents_volume.overall", overall), StatusCode::Success);
  EXPECT_FALSE(overall.Contains("sources"));
  monitor.Reset();
}

class SystemImpactBlock : public testing::Test {
 protected:
  void SetUp() override {
    SystemImpact::Table::Instance().Clear();
    clock_.Set(CLOCK_MONOTONIC, 1000000000000ull);
  }
  void TearDown() override { SystemImpact::Table::Instance().Clear(); }
  void Work(int32_t type, const std::string& name, uint64_t processingUs, uint64_t queueUs) {
    auto monitor = EventPerformanceMonitor::Create(type, name);
    clock_.Advance(CLOCK_MONOTONIC, processingUs * 1000);
    monitor->StopEventTimer();
    clock_.Advance(CLOCK_MONOTONIC, queueUs * 1000);
    monitor->StopQueueTimer();
    monitor->Finish();
  }
  FakeClock clock_;
};

TEST_F(SystemImpactBlock, TheBusiestTwentyComeFirstWithTheirTypesAndAnOverall) {
  Value::Map empty;
  MetricsBlocks::WriteSystemImpact(empty);
  size_t count = 99;
  ASSERT_EQ(empty.GetVectorSize("system_impact", count), StatusCode::Success);
  EXPECT_EQ(count, 0u);

  for (int i = 0; i < 25; ++i) Work(4, "/bin/p" + std::to_string(i), (i + 1) * 1000 + 500, 0);
  Work(7, "/bin/p24", 2500, 30500);
  Value::Map metrics;
  MetricsBlocks::WriteSystemImpact(metrics);
  ASSERT_EQ(metrics.GetVectorSize("system_impact", count), StatusCode::Success);
  EXPECT_EQ(count, 20u);
  Value::Map top, last;
  ASSERT_EQ(metrics.GetMapFromArray("system_impact", 0, top), StatusCode::Success);
  std::string executable;
  top.GetAtPath("process.executable", executable);
  EXPECT_EQ(executable, "/bin/p24");
  uint64_t processMs = 0, fileMs = 0, fileIdle = 0, overallMs = 0, overallIdle = 0;
  top.GetAtPath("process_events.week_ms", processMs);
  top.GetAtPath("file_events.week_ms", fileMs);
  top.GetAtPath("file_events.week_idle_ms", fileIdle);
  top.GetAtPath("overall.week_ms", overallMs);
  top.GetAtPath("overall.week_idle_ms", overallIdle);
  EXPECT_EQ(processMs, 25u);
  EXPECT_EQ(fileMs, 2u);
  EXPECT_EQ(fileIdle, 30u);
  EXPECT_EQ(overallMs, 27u);
  EXPECT_EQ(overallIdle, 30u);
  EXPECT_FALSE(top.Contains("malware"));
  ASSERT_EQ(metrics.GetMapFromArray("system_impact", 19, last), StatusCode::Success);
  last.GetAtPath("process.executable", executable);
  EXPECT_EQ(executable, "/bin/p5");
}

TEST_F(SystemImpactBlock, TheDailyRolloverComesOnceTheHostHasRunADay) {
  Work(0, "/bin/scan", 3500, 0);
  // The first roll-over after a start waits for the monotonic clock to read a whole day.
  ASSERT_EQ(Metadata::Start(), 0);
  Metadata::Stop();
  Work(0, "/bin/scan", 3500, 0);
  EXPECT_FALSE(Metadata::RolloverAt(86399999));
  EXPECT_TRUE(Metadata::RolloverAt(86400000));
  EXPECT_FALSE(Metadata::RolloverAt(86400000 + 86399999));
  EXPECT_TRUE(Metadata::RolloverAt(2 * 86400000ull));
  const auto records = SystemImpact::Table::Instance().Records();
  ASSERT_EQ(records.size(), 1u);
  // The start emptied the table; the one unit after it moved two days back.
  const SystemImpact::Slots slots = records[0]->Copy();
  EXPECT_EQ(slots[1][2].processingMs, 3u);
  EXPECT_EQ(SystemImpact::WeekOf(slots, 1).processingMs, 3u);
}

}  // namespace

namespace {

TEST(ReputationLookupsBlock, OneMapPerSourceWithLookupsInWholeSecondBuckets) {
  ReputationLookups::ResetForTests();
  Value::Map empty;
  ReputationLookups::Add(empty);
  Value::Map lookups;
  ASSERT_EQ(empty.GetAtPath("Zivededi.metrics.cloud_services.reputation_lookups", lookups),
            StatusCode::Success);
  EXPECT_TRUE(lookups.IsEmpty());

  ReputationLookups::Record(1, 999, false);
  ReputationLookups::Record(1, 1000, false);
  ReputationLookups::Record(1, 9999, false);
  ReputationLookups::Record(1, 10000, false);
  ReputationLookups::Record(1, 0, true);
  ReputationLookups::Record(5, 2500, false);
  Value::Map document;
  ReputationLookups::Add(document);
  ASSERT_EQ(document.GetAtPath("Zivededi.metrics.cloud_services.reputation_lookups", lookups),
            StatusCode::Success);
  std::vector<std::string> keys;
  lookups.GetKeys(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"behavior", "malware_score"}));
  Value::Map score;
  ASSERT_EQ(lookups.GetMap("malware_score", score), StatusCode::Success);
  const uint64_t expected[10] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  for (size_t i = 0; i < 10; ++i) {
    uint64_t count = 99;
    score.GetArrayU64("rtt", i, count);
    EXPECT_EQ(count, expected[i]) << i;
  }
  uint64_t timeouts = 0;
  score.GetU64("timeout_count", timeouts);
  EXPECT_EQ(timeouts, 1u);
  ReputationLookups::ResetForTests();
}

}  // namespace

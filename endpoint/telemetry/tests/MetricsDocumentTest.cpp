#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DocumentVolumeMonitor.h"
#include "EventFilterList.h"
#include "EventPerformanceMonitor.h"
#include "FilterListLoad.h"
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

// An ext4 root of 4 KiB fragments.
SystemLib::MountEntry RootMountOfBlocks(const char* device, uint64_t total, uint64_t free,
                                        uint64_t available) {
  SystemLib::MountEntry mount;
  mount.mountPoint = "/";
  mount.device = device;
  mount.type = "ext4";
  mount.totalBlocks = total;
  mount.freeBlocks = free;
  mount.availableBlocks = available;
  mount.fragmentSize = 4096;
  return mount;
}

TEST(MetricsBlocks, OnlyTheMountsOnTheAgentsDeviceAreItsDrive) {
  std::vector<SystemLib::MountEntry> mounts(3);
  mounts[0] = RootMountOfBlocks("/dev/sda1", 100, 40, 30);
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
    monitor.Count(DocumentVolumeMonitor::ProcessEvents, bytes, false, "creation", "");
  }
  monitor.Count(DocumentVolumeMonitor::ProcessEvents, 50, true, "creation", "");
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
  ReputationLookups::Record(1, 12000, true);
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
  const uint64_t expected[10] = {2, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  for (size_t i = 0; i < 10; ++i) {
    uint64_t count = 99;
    score.GetArrayU64("rtt", i, count);
    EXPECT_EQ(count, expected[i]) << i;
  }
  uint64_t timeouts = 0;
  score.GetU64("timeout_count", timeouts);
  EXPECT_EQ(timeouts, 2u);
  ReputationLookups::ResetForTests();
}

}  // namespace

namespace {

TEST(MetricsBlocks, RuleCostsAreTheirShareOfTheTimeSinceTheStart) {
  struct Case {
    uint64_t evaluationNs;
    uint64_t elapsedMs;
    double percent;
  };
  const Case cases[] = {
      {30000000000ull, 3600000, 30000.0 / 3600000 * 100},  // 30 s in the first hour: 0.83
      {30000000000ull, 5000, 0},                             // still within the first 5 s
      {999999, 3600000, 0},                                  // under a millisecond
      {7200000000ull, 7200000, 0.1},
  };
  for (const Case& c : cases) {
    const uint64_t start = 1000000;
    Value::Map metrics;
    MetricsBlocks::WriteRuleCosts(metrics, {{"first", c.evaluationNs}, {"second", 0}},
                                  start + c.elapsedMs, start);
    size_t count = 0;
    ASSERT_EQ(metrics.GetVectorSize("malicious_behavior_rules", count), StatusCode::Success);
    ASSERT_EQ(count, 2u);
    Value::Map first, second;
    ASSERT_EQ(metrics.GetMapFromArray("malicious_behavior_rules", 0, first), StatusCode::Success);
    ASSERT_EQ(metrics.GetMapFromArray("malicious_behavior_rules", 1, second), StatusCode::Success);
    std::string id;
    double percent = -1, secondPercent = -1;
    first.GetString("id", id);
    first.GetDouble("endpoint_uptime_percent", percent);
    second.GetDouble("endpoint_uptime_percent", secondPercent);
    EXPECT_EQ(id, "first");
    EXPECT_DOUBLE_EQ(percent, c.percent) << c.evaluationNs << " in " << c.elapsedMs;
    EXPECT_DOUBLE_EQ(secondPercent, 0.0);
  }
}

class WholeMetricsDocument : public testing::Test {
 protected:
  void TearDown() override { Metadata::SetNoisyProcessReport(nullptr); }
};

TEST_F(WholeMetricsDocument, EveryBlockIsThereAndAFailingReportLeavesTheOthers) {
  struct Case {
    StatusCode reportStatus;
    bool hasTrees;
  };
  for (const Case c : {Case{StatusCode::Success, true}, Case{StatusCode::NotFound, false}}) {
    int reports = 0;
    Metadata::SetNoisyProcessReport([&](Value::Map& metrics) {
      ++reports;
      if (c.reportStatus != StatusCode::Success) return c.reportStatus;
      Value::Map trees;
      metrics.GetOrAddMap("top_process_trees", trees);
      return trees.SetU64("trees", 3);
    });
    Value::Map document;
    Metadata::AddDocumentMetrics(document);
    EXPECT_EQ(reports, 1);
    Value::Map metrics;
    ASSERT_EQ(document.GetAtPath("Zivededi.metrics", metrics), StatusCode::Success);
    for (const char* key : {"cloud_services", "cpu", "disks", "documents_volume", "event_filter",
                            "exception_list", "malicious_behavior_rules", "memory",
                            "system_impact", "threads", "uptime"}) {
      EXPECT_TRUE(metrics.Contains(key)) << key;
    }
    EXPECT_EQ(metrics.Contains("top_process_trees"), c.hasTrees);
    // No global exception list is loaded here.
    Value::Map exceptions;
    ASSERT_EQ(metrics.GetMap("exception_list", exceptions), StatusCode::Success);
    EXPECT_TRUE(exceptions.IsEmpty());
    std::string action;
    document.GetAtPath("event.action", action);
    EXPECT_EQ(action, "endpoint_metrics");
  }
}

// The management side learns which global filters dropped events; user filters are only counted.
TEST_F(WholeMetricsDocument, TheEventFilterBlockNamesTheGlobalFiltersWithHits) {
  FilterLib::InstallFilterListLoader();
  const auto list = [](const std::vector<std::string>& names) {
    std::string text = R"({"entries":[)";
    for (const std::string& name : names) {
      if (text.back() == '}') text += ",";
      text += R"({"type":"simple","id":")" + name +
              R"(","entries":[{"field":"process.name","type":"exact","operator":"included",)"
              R"("value":")" + name + R"("}]})";
    }
    Value::Map document;
    EXPECT_EQ(document.ParseJson(text + "]}", false), StatusCode::Success) << text;
    FilterLib::FilterList filters;
    EXPECT_EQ(filters.Load(document), StatusCode::Success);
    return filters;
  };
  const auto block = [] {
    Value::Map document;
    Metadata::AddDocumentMetrics(document);
    Value::Map filters;
    EXPECT_EQ(document.GetAtPath("Zivededi.metrics.event_filter", filters), StatusCode::Success);
    std::string json;
    filters.AppendJson(json);
    return json;
  };
  const auto match = [](const char* name) {
    Value::Map event;
    EXPECT_EQ(event.ParseJson(std::string(R"({"process":{"name":")") + name + R"("}})", false),
              StatusCode::Success);
    EXPECT_TRUE(EventFilterList::Global().Matches(event)) << name;
  };
  EventFilterList& lists = EventFilterList::Global();
  lists.Clear();
  EXPECT_EQ(block(), R"({"active_global_count":0,"active_user_count":0})");

  lists.Replace(false, list({"u1", "u2"}), 2);
  lists.Replace(true, list({"g1", "g2", "g3"}), 3);
  EXPECT_EQ(block(), R"({"active_global_count":3,"active_user_count":2})") << "no hits yet";
  for (const char* name : {"g3", "u1", "g1", "g3", "u1"}) match(name);
  EXPECT_EQ(block(), R"({"active_global_count":3,"active_user_count":2,)"
                     R"("global":{"entries":[{"counts":1,"id":"g1"},{"counts":2,"id":"g3"}]}})");
  lists.Clear();
}

// Fixed inputs through every block that takes them, compared as the JSON text the platform
// receives: key order, number forms and the nesting of each block at once.
TEST(MetricsBlocks, GoldenDocumentFromFixedInputs) {
  FakeClock clock;
  clock.Set(CLOCK_MONOTONIC, 2000000000000ull);
  SystemImpact::Table::Instance().Clear();
  DocumentVolumeMonitor::Global().Reset();
  ReputationLookups::ResetForTests();

  // 2 ms processed and 30 ms queued, each with half a millisecond over for the stopwatch's own
  // overhead, which is taken off.
  auto monitor = EventPerformanceMonitor::Create(4, "/usr/bin/make");
  clock.Advance(CLOCK_MONOTONIC, 2500000);
  monitor->StopEventTimer();
  clock.Advance(CLOCK_MONOTONIC, 30500000);
  monitor->StopQueueTimer();
  monitor->Finish();
  DocumentVolumeMonitor::Global().Count(DocumentVolumeMonitor::ProcessEvents, 300, false,
                                        "creation", "");
  DocumentVolumeMonitor::Global().Count(DocumentVolumeMonitor::Alerts, 1000, false, "", "stable");
  ReputationLookups::Record(0, 1500, false);

  const std::vector<SystemLib::MountEntry> mounts = {RootMountOfBlocks("/dev/vda1", 10, 4, 3)};

  Value::Map document, metrics;
  ASSERT_TRUE(MetricsBlocks::MetricsOf(document, metrics));
  MetricsBlocks::WriteUptime(metrics, 3600000, 3000000);
  MetricsBlocks::WriteThreads(
      metrics, MetricsBlocks::RankThreads({ThreadOf("RulesEngineThread", 0, 0, 0, 500000000),
                                           ThreadOf("late", 9000, 0, 1, 0)},
                                          10000));
  MetricsBlocks::WriteDisks(metrics, mounts, 5, [](const std::string&, dev_t& device) {
    device = 5;
    return true;
  });
  MetricsBlocks::WriteSystemImpact(metrics);
  MetricsBlocks::WriteDocumentsVolume(metrics);
  MetricsBlocks::WriteRuleCosts(metrics, {{"rule-1", 6000000000ull}}, 3600000, 3000000);
  ReputationLookups::Add(document);

  std::string json;
  ASSERT_EQ(document.AppendJson(json), StatusCode::Success);
  const std::string zero =
      R"({"sent_bytes":0,"sent_count":0,"suppressed_bytes":0,"suppressed_count":0})";
  const std::string expected =
      R"({"Zivededi":{"metrics":{)"
      R"("cloud_services":{"reputation_lookups":{"reputation_rule":{"rtt":[0,1,0,0,0,0,0,0,0,0],"timeout_count":0}}},)"
      R"("disks":[{"device":"/dev/vda1","endpoint_drive":true,"free":16384,"fstype":"ext4","mount":"/","total":40960}],)"
      R"("documents_volume":{"alerts":{"sent_bytes":1000,"sent_count":1,"suppressed_bytes":0,"suppressed_count":0},)"
      R"("api_events":)" + zero + R"(,"diagnostic_alerts":)" + zero +
      R"(,"dns_events":)" + zero + R"(,"file_events":)" + zero + R"(,"library_events":)" + zero +
      R"(,"network_events":)" + zero +
      R"(,"overall":{"sent_bytes":1300,"sent_count":2,"suppressed_bytes":0,"suppressed_count":0},)"
      R"("process_events":{"sent_bytes":300,"sent_count":1,"sources":[{"sent_bytes":300,"sent_count":1,"source":"creation","suppressed_bytes":0,"suppressed_count":0}],"suppressed_bytes":0,"suppressed_count":0},)"
      R"("registry_events":)" + zero + R"(,"security_events":)" + zero +
      R"(,"volume_device_events":)" + zero + R"(},)"
      R"("malicious_behavior_rules":[{"endpoint_uptime_percent":1.0,"id":"rule-1"}],)"
      R"("system_impact":[{"overall":{"week_idle_ms":30,"week_ms":2},"process":{"executable":"/usr/bin/make"},"process_events":{"week_idle_ms":30,"week_ms":2}}],)"
      R"("threads":[{"cpu":{"mean":5.0},"name":"RulesEngineThread"},{"name":"late"}],)"
      R"("uptime":{"endpoint":600,"system":3600}}}})";
  EXPECT_EQ(json, expected);

  SystemImpact::Table::Instance().Clear();
  DocumentVolumeMonitor::Global().Reset();
  ReputationLookups::ResetForTests();
}

}  // namespace

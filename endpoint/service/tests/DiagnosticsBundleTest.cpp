#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DiagnosticsFiles.h"
#include "EndpointDiagnosticsProvider.h"
#include "InstallPaths.h"
#include "ServiceCommandHandlers.h"
#include "ServiceComms.h"
#include "Value.h"
#include "VaultConfig.h"
#include "support/FakePeer.h"

namespace {

using Entries = std::vector<EndpointDiagnostics::DiagnosticsEntry>;

// The names of a zip archive in their stored order; empty for an empty file.
std::vector<std::string> ZipNames(const std::string& path) {
  std::vector<std::string> names;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return names;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) names.push_back(zip_get_name(archive, i, 0));
  zip_close(archive);
  return names;
}

std::vector<std::string> NamesOf(const Entries& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.archiveName);
  return names;
}

const EndpointDiagnostics::DiagnosticsEntry* FindEntry(const Entries& entries,
                                                       const std::string& name) {
  for (const auto& entry : entries) {
    if (entry.archiveName == name) return &entry;
  }
  return nullptr;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// A metrics document whose sshd counters grow by 1000 ms per write and whose "malware"
// category stays 0 for cron.
std::string GrowingMetrics(int k, double cpu) {
  const std::string total = std::to_string(1000 * k);
  return R"({"Zivededi":{"metrics":{"system_impact":[)"
         R"({"process":{"executable":"/usr/sbin/sshd"},"overall":{"week_ms":)" + total +
         R"(},"malware":{"week_ms":)" + total + R"(}},)"
         R"({"process":{"executable":"/usr/sbin/cron"},"overall":{"week_ms":)" + total +
         R"(},"malware":{"week_ms":0}}],"cpu":{"endpoint":{"latest":)" + std::to_string(cpu) +
         "}}}}}";
}

// An installation in a scratch root with logs, crash dumps, heap profiles and user artifacts,
// and a stored configuration holding a secret.
class DiagnosticsBundle : public testing::Test {
 protected:
  void SetUp() override {
    InstallLib::SetInstallRoot(root_.Path());
    cache_ = InstallLib::GetCacheDirectory();
    state_ = InstallLib::GetStateDirectory();
    logs_ = root_ / "logs";
    ::mkdir(logs_.c_str(), 0700);
    WriteText(logs_ + "/endpoint.log", "a log line\n");
    WriteText(state_ + "heap_info.1.heap", "heap one");
    WriteText(state_ + "heap_information.dat", "heap two");
    WriteText(state_ + "my_heap_info", "not a profile");
    ::mkdir((cache_ + "artifacts").c_str(), 0700);
    ::mkdir((cache_ + "artifacts/user-artifacts").c_str(), 0700);
    WriteText(cache_ + "artifacts/user-artifacts/rules.bin", "artifact");
    WriteText(cache_ + "norvaneendpoint.dmp", "dump");
    config_ = R"({"output":{"password":"hunter2","hosts":["https://db:9200"]}})";
  }
  void TearDown() override {
    ServiceComms::Shutdown();
    ServiceComms::RemoveAllHandlers();
    ServiceCommsFunctions::SetDiagnosticsSleep(nullptr);
    // The bundle read the stored configuration, which bound the vault to this scratch root.
    VaultConfig::Instance().SetStore(nullptr);
    InstallLib::SetInstallRoot("");
  }

  EndpointDiagnosticsProvider::Seams TestSeams() {
    EndpointDiagnosticsProvider::Seams seams;
    seams.logDirectory = [this] { return logs_; };
    seams.readStoredConfig = [this](std::string& text) {
      if (config_.empty()) return StatusCode(StatusCode::NotFound);
      text = config_;
      return StatusCode(StatusCode::Success);
    };
    seams.sendWriteMetrics = [this] {
      const int k = ++writes_;
      if (failWritesFrom_ != 0 && k >= failWritesFrom_) return StatusCode(StatusCode::NotFound);
      WriteText(ServiceComms::GetMetricsFilePath().string(), GrowingMetrics(k, 10.257));
      return StatusCode(StatusCode::Success);
    };
    seams.sleep = [this](uint32_t seconds) { slept_.push_back(seconds); };
    seams.processorCount = [] { return 4u; };
    seams.requestMetadataSend = [this] { ++metadataSends_; };
    return seams;
  }

  Entries Collect(bool cpuProfile = false) {
    ActionDiagnosticsProvider provider;
    provider.SetSeams(TestSeams());
    Entries entries{{"stale", "", "", ""}};
    EXPECT_EQ(provider.CollectEntries(entries, cpuProfile), 0);
    return entries;
  }

  TempDir root_;
  std::string cache_, state_, logs_, config_;
  std::atomic<int> writes_{0};
  int failWritesFrom_ = 0;
  std::vector<uint32_t> slept_;
  std::atomic<int> metadataSends_{0};
};

const std::vector<std::string> kActionOrder = {
    "crash_info.txt", "metrics.json",    "policy_response.json",       "norvane-endpoint.yaml",
    "system_info.txt", "version.txt",    "user-artifacts/rules.bin",
};

TEST_F(DiagnosticsBundle, TheActionGivesNoLogsAndNoTopReport) {
  for (const bool cpu : {false, true}) {
    SCOPED_TRACE(cpu);
    const Entries entries = Collect(cpu);
    std::vector<std::string> names = NamesOf(entries);
    // Heap profiles close the list; their order among themselves is the folder's.
    ASSERT_EQ(names.size(), kActionOrder.size() + 2);
    std::vector<std::string> heap(names.end() - 2, names.end());
    std::sort(heap.begin(), heap.end());
    EXPECT_EQ(heap, (std::vector<std::string>{"heap_info.1.heap", "heap_information.dat"}));
    names.resize(kActionOrder.size());
    EXPECT_EQ(names, kActionOrder);
    EXPECT_EQ(writes_.load(), 0);
    const auto* config = FindEntry(entries, "norvane-endpoint.yaml");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->content.find("hunter2"), std::string::npos);
    EXPECT_NE(config->content.find("<REDACTED>"), std::string::npos);
    EXPECT_NE(config->content.find("https://db:9200"), std::string::npos);
    const auto* heapEntry = FindEntry(entries, "heap_information.dat");
    ASSERT_NE(heapEntry, nullptr);
    EXPECT_EQ(heapEntry->content, "heap two");
    EXPECT_EQ(heapEntry->contentType, "application/octet-stream");
    EXPECT_EQ(heapEntry->description, "jemalloc heap profiling");
    const auto* metrics = FindEntry(entries, "metrics.json");
    ASSERT_NE(metrics, nullptr);
    Value::Map document;
    ASSERT_EQ(document.ParseJson(metrics->content, false), StatusCode::Success);
    EXPECT_TRUE(document.Contains("Zivededi"));
    EXPECT_EQ(metrics->contentType, "application/json");
  }
  EXPECT_EQ(metadataSends_.load(), 2);
}

TEST_F(DiagnosticsBundle, TheStoredConfigurationIsRedactedOrLeftEmptyNeverClear) {
  struct Case {
    const char* name;
    std::string config;
    bool present;
    const char* expected;  // a text the entry holds; null: the entry is empty
  };
  const Case cases[] = {
      {"secret redacted", R"({"api_key":"abc","name":"host-1"})", true, "<REDACTED>"},
      {"unparsable", "password: [hunter2", true, nullptr},
      {"unreadable", "", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = c.config;
    const Entries entries = Collect();
    const auto* config = FindEntry(entries, "norvane-endpoint.yaml");
    ASSERT_EQ(config != nullptr, c.present);
    if (config == nullptr) continue;
    EXPECT_EQ(config->content.find("hunter2"), std::string::npos);
    EXPECT_EQ(config->content.find("abc"), std::string::npos);
    if (c.expected != nullptr) {
      EXPECT_NE(config->content.find(c.expected), std::string::npos);
    } else {
      EXPECT_EQ(config->content, "");
    }
  }
}

TEST_F(DiagnosticsBundle, UserArtifactsStopAtOneHundredMegabytesInFolderOrder) {
  const std::string folder = cache_ + "artifacts/user-artifacts/";
  ::unlink((folder + "rules.bin").c_str());
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) WriteText(folder + name, "");
  std::vector<std::string> order;
  ASSERT_EQ(DiagnosticsFiles::ListRegularFiles(folder, order), StatusCode::Success);
  ASSERT_EQ(order.size(), 4u);
  // Sparse files sized in the order the folder lists them: 60, 30, 20 MB, then a small one.
  const off_t sizes[] = {60000000, 30000000, 20000000, 1000};
  for (size_t i = 0; i < order.size(); ++i) {
    ASSERT_EQ(::truncate((folder + order[i]).c_str(), sizes[i]), 0);
  }
  struct Case {
    const char* name;
    std::string unreadable;  // a file whose size cannot be read
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {"all readable", "", {order[0], order[1]}},
      // The skipped file does not count, so the 20 MB one fits and the small one after it.
      {"first size unreadable", order[0], {order[1], order[2], order[3]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveDiagnosticsProvider provider;
    auto seams = TestSeams();
    seams.fileSize = [&](const std::string& path, uint64_t& size) {
      if (!c.unreadable.empty() && path == folder + c.unreadable) {
        return StatusCode(StatusCode::NotFound);
      }
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0) return StatusCode(StatusCode::NotFound);
      size = static_cast<uint64_t>(info.st_size);
      return StatusCode(StatusCode::Success);
    };
    provider.SetSeams(seams);
    std::string path;
    ASSERT_EQ(provider.CreateArchive(path, false), 0);
    std::vector<std::string> added;
    for (const std::string& name : ZipNames(path)) {
      if (name.rfind("user-artifacts/", 0) == 0) added.push_back(name.substr(15));
    }
    EXPECT_EQ(added, c.added);
  }
}

TEST_F(DiagnosticsBundle, TheArchiveReplacesOldBundlesAndFollowsTheSteps) {
  for (const char* name : {"endpoint-diagnostics-abc123.zip", "endpoint-diagnostics-x", "keep.txt"})
    WriteText(cache_ + name, "old");
  ArchiveDiagnosticsProvider provider;
  provider.SetSeams(TestSeams());
  std::string path;
  ASSERT_EQ(provider.CreateArchive(path, true), 0);
  EXPECT_NE(::access((cache_ + "endpoint-diagnostics-abc123.zip").c_str(), F_OK), 0);
  EXPECT_NE(::access((cache_ + "endpoint-diagnostics-x").c_str(), F_OK), 0);
  EXPECT_EQ(::access((cache_ + "keep.txt").c_str(), F_OK), 0);
  EXPECT_EQ(path.rfind(cache_ + "endpoint-diagnostics-", 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".zip");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::vector<std::string> names = ZipNames(path);
  // The sampler runs beside the collection: with no real waits it may end anywhere.
  const auto top = std::find(names.begin(), names.end(), "top.json");
  ASSERT_NE(top, names.end());
  names.erase(top);
  ASSERT_GE(names.size(), 1u);
  EXPECT_EQ(names[0], "logs/endpoint.log");
  std::vector<std::string> middle(names.begin() + 1, names.begin() + 1 + kActionOrder.size());
  EXPECT_EQ(middle, kActionOrder);
  EXPECT_EQ(names.size(), 1 + kActionOrder.size() + 2);
  EXPECT_EQ(writes_.load(), 6);
  EXPECT_EQ(slept_, std::vector<uint32_t>(6, 5));
  // No scratch folder is left behind.
  for (const char* scratch : {"diagnostics", "diagnostics-content"}) {
    EXPECT_NE(::access((cache_ + scratch).c_str(), F_OK), 0) << scratch;
  }
}

TEST_F(DiagnosticsBundle, ALeftoverScratchFolderSkipsTheLogsOnceAndIsRemoved) {
  ASSERT_EQ(::mkdir((cache_ + "diagnostics").c_str(), 0700), 0);
  WriteText(cache_ + "diagnostics/endpoint.log", "stale copy");
  for (const bool expectLogs : {false, true}) {
    SCOPED_TRACE(expectLogs);
    ArchiveDiagnosticsProvider provider;
    provider.SetSeams(TestSeams());
    std::string path;
    ASSERT_EQ(provider.CreateArchive(path, false), 0);
    const auto names = ZipNames(path);
    EXPECT_EQ(std::count(names.begin(), names.end(), "logs/endpoint.log"), expectLogs ? 1 : 0);
    EXPECT_NE(::access((cache_ + "diagnostics").c_str(), F_OK), 0);
  }
}

TEST_F(DiagnosticsBundle, AnArchiveNothingReachesIsAnEmptyOwnerOnlyFile) {
  ArchiveDiagnosticsProvider provider;
  auto seams = TestSeams();
  // The archive is made in the cache; every later look finds a folder that does not exist,
  // so no scratch file, log, artifact or profile can be added.
  int calls = 0;
  const std::string cache = cache_;
  seams.cacheDirectory = [&calls, cache] {
    return ++calls <= 2 ? cache : std::string("/nonexistent-diagnostics-cache/");
  };
  seams.stateDirectory = [] { return std::string("/nonexistent-diagnostics-state/"); };
  failWritesFrom_ = 1;
  provider.SetSeams(seams);
  std::string path;
  ASSERT_EQ(provider.CreateArchive(path, false), 0);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DiagnosticsBundle, CrashLinesQuoteThePathAndGiveSizeAndLocalTime) {
  const char* previous = std::getenv("TZ");
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string dumps = cache_ + "CrashDumps";
  ASSERT_EQ(::mkdir(dumps.c_str(), 0700), 0);
  const std::string odd = dumps + "/a\"b\\c.dmp";
  WriteText(odd, "12345");
  WriteText(dumps + "/notes.txt", "x");
  const timespec times[2] = {{0, 0}, {86400 * 365, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, odd.c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (cache_ + "norvaneendpoint.dmp").c_str(), times, 0), 0);

  std::string text;
  EndpointDiagnosticsProvider::AppendCrashDumpLine(text, dumps + "/missing.dmp");
  EXPECT_EQ(text, "");
  const Entries entries = Collect();
  const auto* crash = FindEntry(entries, "crash_info.txt");
  ASSERT_NE(crash, nullptr);
  EXPECT_EQ(crash->content, "\"" + cache_ + "norvaneendpoint.dmp\", 4 bytes, written: Fri Jan  1 "
                            "00:00:00 1971\n\n\"" + dumps + "/a\\\"b\\\\c.dmp\", 5 bytes, written: "
                            "Fri Jan  1 00:00:00 1971\n\n");
  EXPECT_EQ(crash->description, "Crash information summary");

  ::unlink(odd.c_str());
  ::unlink((cache_ + "norvaneendpoint.dmp").c_str());
  EXPECT_EQ(FindEntry(Collect(), "crash_info.txt"), nullptr);
  if (previous != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The sampler's reports, from the top.json entry of a direct run; empty without one.
std::vector<std::string> TopReports(const Entries& entries, Value::Map& top) {
  std::vector<std::string> texts;
  const auto* entry = FindEntry(entries, "top.json");
  if (entry == nullptr) return texts;
  if (top.ParseJson(entry->content, false) != StatusCode::Success) return texts;
  size_t count = 0;
  top.GetVectorSize("reports", count);
  for (size_t i = 0; i < count; ++i) {
    Value::Map report;
    top.GetMapFromArray("reports", i, report);
    texts.push_back(report.ToJson());
  }
  return texts;
}

// Keeps what the sampler adds, so it can run on the test's own thread.
class CollectingSampler : public EndpointDiagnosticsProvider {
 public:
  Entries Run() {
    RunTopSampler();
    return taken_;
  }
  StatusCode AddFile(const std::string&, const std::string&, ContentType,
                     const std::string&) override {
    return StatusCode::NotSupported;
  }
  using EndpointDiagnosticsProvider::AddContent;
  StatusCode AddContent(const std::string& content, const std::string& archiveName,
                        ContentType type, const std::string& description) override {
    taken_.push_back({archiveName, description, EndpointDiagnostics::ContentTypeName(type), content});
    return StatusCode::Success;
  }

 private:
  Entries taken_;
};

TEST_F(DiagnosticsBundle, TheSamplerReportsFiveIntervalsAndCpuForEveryProcessor) {
  CollectingSampler sampler;
  sampler.SetSeams(TestSeams());
  const Entries entries = sampler.Run();
  Value::Map top;
  ASSERT_EQ(TopReports(entries, top).size(), 5u);
  EXPECT_EQ(writes_.load(), 6);
  // cron's malware stays 0 and is left out of its row; sshd's grows by 1000 each time. The
  // document writer orders keys by name.
  const std::string report =
      R"({"cpu_percent":41.04,"cpu_percent_normalized":false,"interval":5,)"
      R"("logical_processor_count":4,"metrics":[{"OVERALL":"1000","PROCESS":"sshd",)"
      R"("malware":"1000"},{"OVERALL":"1000","PROCESS":"cron"}]})";
  std::string expected = R"({"reports":[)";
  for (int i = 0; i < 5; ++i) expected += (i == 0 ? "" : ",") + report;
  expected += "]}";
  EXPECT_EQ(FindEntry(entries, "top.json")->content, expected);
  EXPECT_EQ(FindEntry(entries, "top.json")->contentType, "application/json");
}

TEST_F(DiagnosticsBundle, ASamplerWhoseServiceStopsAnsweringAddsNothing) {
  struct Case {
    const char* name;
    int failFrom;
  };
  for (const Case c : {Case{"first write fails", 1}, Case{"fourth write fails", 4},
                       Case{"last write fails", 6}}) {
    SCOPED_TRACE(c.name);
    writes_ = 0;
    failWritesFrom_ = c.failFrom;
    CollectingSampler sampler;
    sampler.SetSeams(TestSeams());
    EXPECT_TRUE(sampler.Run().empty());
    EXPECT_EQ(writes_.load(), c.failFrom);
  }
}

// The whole command against the local command channel of a scratch installation: the sampler
// asks the same channel for each metrics file while the command is still running.
TEST_F(DiagnosticsBundle, TheDiagnosticsCommandWritesTheWholeBundleWithTheTopReportLast) {
  std::atomic<int> writes{0};
  const std::string metricsPath = ServiceComms::GetMetricsFilePath().string();
  ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::WriteMetrics,
                                          [&](const std::string&, std::string&) {
                                            WriteText(metricsPath, GrowingMetrics(++writes, 1.5));
                                            return StatusCode(StatusCode::Success);
                                          }),
            0);
  ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::Diagnostics,
                                          &ServiceCommsFunctions::HandleDiagnostics),
            0);
  // The sampler's waits are counted, not slept. In service its 30 s outlast every other step;
  // here its last wait lasts until the archive, whole after each entry, holds the final step's
  // entries, so the bundle must still wait for the report.
  std::atomic<int> waits{0};
  std::atomic<uint32_t> waitedSeconds{0};
  const std::string bundles = cache_;
  ServiceCommsFunctions::SetDiagnosticsSleep([&waits, &waitedSeconds, bundles](uint32_t seconds) {
    waitedSeconds += seconds;
    if (++waits < 6) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& file : std::filesystem::directory_iterator(bundles)) {
        if (file.path().extension() != ".zip") continue;
        const std::vector<std::string> held = ZipNames(file.path().string());
        if (std::count(held.begin(), held.end(), "heap_info.1.heap") == 1 &&
            std::count(held.begin(), held.end(), "heap_information.dat") == 1) {
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_EQ(ServiceComms::Start(), 0);
  int32_t commandStatus = -1;
  std::string reply;
  testing::internal::CaptureStdout();
  const StatusCode sent = ServiceComms::SendCommand(60000, ServiceComms::Diagnostics,
                                                    std::string(1, '\0'), commandStatus, reply);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(sent, 0);
  ASSERT_EQ(commandStatus, 0);
  EXPECT_EQ(writes.load(), 6);
  EXPECT_EQ(waits.load(), 6);
  EXPECT_EQ(waitedSeconds.load(), 30u);
  const std::vector<std::string> names = ZipNames(reply);
  ASSERT_FALSE(names.empty()) << reply;
  EXPECT_EQ(names.back(), "top.json");
  // Without the log seam the service's own log folder is used, which this process has none of.
  std::vector<std::string> steps(names.begin(), names.begin() + kActionOrder.size());
  EXPECT_EQ(steps, kActionOrder);
}

}  // namespace

namespace {

TEST_F(DiagnosticsBundle, WriteMetricsReportsTheSendOrTheCommandStatus) {
  // No service listens yet: the send itself fails.
  EXPECT_NE(EndpointDiagnostics::SendWriteMetrics(), 0);
  std::atomic<int32_t> answer{StatusCode::NotFound};
  ASSERT_EQ(ServiceComms::RegisterHandler(
                ServiceComms::WriteMetrics,
                [&](const std::string&, std::string&) { return StatusCode(answer.load()); }),
            0);
  ASSERT_EQ(ServiceComms::Start(), 0);
  EXPECT_EQ(EndpointDiagnostics::SendWriteMetrics(), StatusCode::NotFound);
  answer = StatusCode::Success;
  EXPECT_EQ(EndpointDiagnostics::SendWriteMetrics(), 0);
}

}  // namespace

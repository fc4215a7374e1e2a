#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "Cron.h"
#include "EnrichUtils.h"
#include "Exceptionlist.h"
#include "FilterListLoad.h"
#include "KDSEvent.h"
#include "MemoryReader.h"
#include "MemoryScanRuleState.h"
#include "ProcFile.h"
#include "ProcessCache.h"
#include "Trust.h"
#include "Value.h"
#include "support/LogCapture.h"
#include "support/MemoryChild.h"
#include "support/MemoryScanFixture.h"
#include "support/SignatureArtifacts.h"

namespace {

const size_t kWorkerPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
constexpr uint64_t kTicksPerHour = 36000000000ull;

uint64_t ProcStartTicksOf(pid_t pid) {
  ProcFile::StatInfo stat;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  uint64_t ticks = 0;
  if (ProcFile::ParseStat(path.c_str(), stat) == StatusCode::Success)
    EnrichUtils::ProcStartTimeToTicks(stat.starttime, ticks);
  return ticks;
}

struct SignalCall {
  int32_t pid;
  int32_t signal;
  uint64_t startTime;
};

class MemoryScanWorkerTest : public MemoryScanFixture {
 protected:
  void SetUp() override {
    MemoryScanFixture::SetUp();
    MemoryScanState& state = MemoryScan::State();
    state.hooks.pauseMs = 0;
    state.hooks.processCache = &cache;
    state.hooks.send = [this](const std::shared_ptr<Value::Map>& alert) { sent.push_back(alert); };
    state.hooks.notify = [this](const EndUserNotification::Request& request) {
      notified.push_back(request);
      return StatusCode(StatusCode::Success);
    };
    state.hooks.offer = [this](const std::shared_ptr<Value::Map>&, bool production) {
      offers.push_back(production);
    };
    MemoryScanRuleState& rules = MemoryScanRuleState::Global();
    rules.combined = keys_[0];
    rules.production = keys_[1];
    rules.diagnostic = keys_[2];
    FilterLib::InstallFilterListLoader();
    Trust::Reset();
  }
  void TearDown() override {
    MemoryScanRuleState& rules = MemoryScanRuleState::Global();
    rules.combined = rules.production = rules.diagnostic = YaraRuleSetKey{};
    Trust::Reset();
    MemoryScanFixture::TearDown();
  }

  // The rule sets are compiled once for the suite.
  static void SetUpTestSuite() {
    yara_ = new ScopedYaraInstance;
    const std::string production =
        SignatureArtifactOf("1", {MemoryMarkerRule("prod_marker")});
    const std::string diagnostic = SignatureArtifactOf("2", {MemoryMarkerRule("diag_marker")});
    keys_[0] = LoadForTest(
        {{"memoryscan-production", production}, {"memoryscan-diagnostic", diagnostic}});
    keys_[1] = LoadForTest({{"memoryscan-production", production}});
    keys_[2] = LoadForTest({{"memoryscan-diagnostic", diagnostic}});
  }
  static void TearDownTestSuite() {
    delete yara_;
    yara_ = nullptr;
  }

  static void Configure(bool production, bool prevention, bool diagnostic) {
    MemoryProtectionSettings& settings = MemoryProtection::Settings();
    ScopedLock held(settings.lock);
    settings.configured = true;
    settings.productionScan = production;
    settings.productionPrevention = prevention;
    settings.diagnosticScan = diagnostic;
  }

  std::shared_ptr<Event> EventOfChild(pid_t pid, int64_t startShiftTicks = 0) {
    auto event = ProcessEventOf(pid, "exec");
    static_cast<ProcessEvent&>(*event).SetStartTime(ProcStartTicksOf(pid) + startShiftTicks);
    return event;
  }

  // Queues the event due now and runs the worker's step for it on this thread.
  void ScanOnce(const std::shared_ptr<Event>& event) {
    MemoryScan::State().scanQueue.Enqueue(event, clockMs);
    ASSERT_TRUE(MemoryScan::ProcessNext());
  }

  bool Alerted(int32_t pid, AlertedProcess* out = nullptr) {
    MemoryScanState& state = MemoryScan::State();
    ReadLocked locked(state.alertedLock);
    const auto found = state.alerted.find(pid);
    if (found == state.alerted.end()) return false;
    if (out != nullptr) *out = found->second;
    return true;
  }

  static std::string TextAt(const Value::Map& alert, const char* path) {
    std::string text;
    alert.GetAtPath(path, text);
    return text;
  }
  static uint64_t NumberAt(const Value::Map& alert, const char* path) {
    uint64_t value = 0;
    alert.GetAtPath(path, value);
    return value;
  }

  MemoryChildLayout MarkedLayout() {
    MemoryChildLayout layout;
    layout.rwxBytes = 2 * kWorkerPage;
    layout.markerOffset = 64;
    return layout;
  }

  static inline ScopedYaraInstance* yara_ = nullptr;
  static inline YaraRuleSetKey keys_[3];
  ProcessCache cache;
  std::vector<std::shared_ptr<Value::Map>> sent;
  std::vector<EndUserNotification::Request> notified;
  std::vector<bool> offers;
};

TEST_F(MemoryScanWorkerTest, DetectionSendsBothAlertsAndRecordsTheNames) {
  Configure(true, false, true);
  MemoryChild child(MarkedLayout());
  ASSERT_TRUE(child.Running());
  ScanOnce(EventOfChild(child.Pid()));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(offers, (std::vector<bool>{false, true}));
  const Value::Map& production = *sent[1];
  EXPECT_EQ(TextAt(production, "message"),
            "Memory Threat Detection Alert: Memory.Marker.prod_marker");
  EXPECT_EQ(TextAt(production, "event.code"), "memory_signature");
  EXPECT_EQ(NumberAt(production, "event.risk_score"), 99u);
  EXPECT_EQ(TextAt(production, "process.Ext.memory_region.allocation_type"), "ANON");
  EXPECT_EQ(NumberAt(production, "process.pid"), static_cast<uint64_t>(child.Pid()));
  EXPECT_EQ(TextAt(*sent[0], "process.Ext.memory_region.malware_signature.all_names"),
            "Memory.Marker.diag_marker");
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].action, EndUserNotification::Detected);
  EXPECT_EQ(notified[0].kind, EndUserNotification::MemoryThreat);
  EXPECT_EQ(notified[0].ruleName, UnicodeString("Memory.Marker.prod_marker"));
  AlertedProcess record;
  ASSERT_TRUE(Alerted(child.Pid(), &record));
  EXPECT_EQ(record.productionNames, "Memory.Marker.prod_marker");
  EXPECT_EQ(record.diagnosticNames, "Memory.Marker.diag_marker");
  EXPECT_TRUE(child.Running());
}

TEST_F(MemoryScanWorkerTest, EntriesThatAreNotScanned) {
  MemoryChild child(MarkedLayout());
  ASSERT_TRUE(child.Running());
  struct Case {
    const char* what;
    bool production, diagnostic;
    bool ownPid;
    int64_t shift;
    enum { kNotListed, kTrusted, kExcepted } listed;
    const char* logged;
  };
  const Case cases[] = {
      {"both sets off", false, false, false, 0, Case::kNotListed, nullptr},
      {"own pid", true, true, true, 0, Case::kNotListed, nullptr},
      {"pid reused", true, true, false, kTicksPerHour, Case::kNotListed,
       "its start time does not match"},
      {"trusted", true, false, false, 0, Case::kTrusted,
       "Production MemoryScan skipping  on account of trust status or exception."},
      {"excepted", true, false, false, 0, Case::kExcepted,
       "Production MemoryScan skipping  on account of trust status or exception."},
  };
  const std::string executable = [] {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? static_cast<size_t>(n) : 0);
  }();
  for (const Case& c : cases) {
    ResetScanState();
    SetUp();
    LogCapture log;
    Configure(c.production, true, c.diagnostic);
    if (c.ownPid) MemoryScan::State().hooks.ownPid = child.Pid();
    if (c.listed != Case::kNotListed) {
      Value::Map list;
      ASSERT_EQ(list.ParseJson(R"({"entries":[{"type":"simple","id":"e1","entries":[{"field":)"
                               R"("process.executable","type":"exact","operator":"included",)"
                               R"("value":")" + executable + R"("}]}]})",
                               false),
                StatusCode::Success);
      if (c.listed == Case::kTrusted) {
        ASSERT_EQ(Trust::Set(&list, nullptr), StatusCode::Success);
      } else {
        ASSERT_EQ(
            Exceptionlist::Global().Set(std::make_shared<Value::Map>(std::move(list)), nullptr),
            StatusCode::Success);
      }
    }
    ScanOnce(EventOfChild(child.Pid(), c.shift));
    EXPECT_TRUE(sent.empty()) << c.what;
    EXPECT_TRUE(notified.empty()) << c.what;
    EXPECT_FALSE(Alerted(child.Pid())) << c.what;
    EXPECT_TRUE(child.Running()) << c.what;
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(c.logged), 1u) << c.what;
    }
    Trust::Reset();
    Value::Map empty;
    ASSERT_EQ(empty.ParseJson(R"({"entries":[]})", false), StatusCode::Success);
    Exceptionlist::Global().Set(std::make_shared<Value::Map>(std::move(empty)), nullptr);
  }
}

TEST_F(MemoryScanWorkerTest, RepeatsAreSuppressedOnlyForTheSameNames) {
  LogCapture log;
  Configure(true, false, false);
  MemoryChild child(MarkedLayout());
  ASSERT_TRUE(child.Running());
  const auto event = EventOfChild(child.Pid());
  ScanOnce(event);
  ASSERT_EQ(sent.size(), 1u);
  clockMs += 299999;
  ScanOnce(event);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(log.Count("Ignoring previously alerted"), 1u);
  {
    MemoryScanState& state = MemoryScan::State();
    WriteLocked locked(state.alertedLock);
    state.alerted[child.Pid()].productionNames = "Other.Name";
  }
  ScanOnce(event);
  EXPECT_EQ(sent.size(), 2u);
  // Five minutes after the last scan the same names alert again.
  clockMs += 300000;
  ScanOnce(event);
  EXPECT_EQ(sent.size(), 3u);

  // A clean scan is recorded with empty names, so a later match is not held back.
  MemoryChildLayout clean = MarkedLayout();
  clean.rwxMarker = false;
  MemoryChild cleanChild(clean);
  ASSERT_TRUE(cleanChild.Running());
  ScanOnce(EventOfChild(cleanChild.Pid()));
  AlertedProcess record;
  ASSERT_TRUE(Alerted(cleanChild.Pid(), &record));
  EXPECT_TRUE(record.productionNames.empty());
  EXPECT_FALSE(MemoryScan::WasRecentlyAlerted(cleanChild.Pid(), "Memory.Marker.prod_marker", true));
  EXPECT_TRUE(MemoryScan::WasRecentlyAlerted(cleanChild.Pid(), "", true));
  EXPECT_FALSE(MemoryScan::WasRecentlyAlerted(12345678, "", true));
}

TEST_F(MemoryScanWorkerTest, PreventionKillsTheMatchingChild) {
  Configure(true, true, false);
  MemoryChild child(MarkedLayout());
  ASSERT_TRUE(child.Running());
  MemoryChild bystander(MarkedLayout());
  ASSERT_TRUE(bystander.Running());
  ScanOnce(EventOfChild(child.Pid()));
  bool killed = false;
  for (int i = 0; i < 2000 && !child.Reap(killed); ++i) usleep(1000);
  EXPECT_FALSE(child.Running());
  EXPECT_TRUE(killed);
  EXPECT_TRUE(bystander.Running());
  ASSERT_EQ(sent.size(), 1u);
  const Value::Map& alert = *sent[0];
  EXPECT_EQ(TextAt(alert, "message"), "Memory Threat Prevention Alert: Memory.Marker.prod_marker");
  EXPECT_EQ(NumberAt(alert, "event.risk_score"), 73u);
  EXPECT_EQ(NumberAt(alert, "event.severity"), 73u);
  EXPECT_EQ(TextAt(alert, "event.outcome"), "success");
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].action, EndUserNotification::Prevented);
}

TEST_F(MemoryScanWorkerTest, KillOutcomes) {
  struct Case {
    int32_t pid;
    StatusCode answer;
    bool signalled;
    const char* outcome;
    uint64_t risk;
  };
  const Case cases[] = {
      {4000, StatusCode::Success, true, "success", 73},
      {4000, StatusCode::RequestedProcessWasNotFound, true, "success", 73},
      {4000, StatusCode::TimestampMismatch, true, "success", 73},
      {4000, StatusCode::NotPermitted, true, "failure", 99},
      {1, StatusCode::Success, false, "failure", 99},
      {0, StatusCode::Success, false, "failure", 99},
  };
  for (const Case& c : cases) {
    std::vector<SignalCall> calls;
    notified.clear();
    MemoryScan::State().hooks.signal = [&](int32_t pid, int32_t signal, uint64_t start) {
      calls.push_back({pid, signal, start});
      return c.answer;
    };
    MemoryScanContext context;
    context.prevention = true;
    context.event = ProcessEventOf(c.pid, "exec");
    Value::Map alert;
    std::string outcome = "success";
    KDSEvent::SetOutcome(alert, outcome);
    KDSEvent::SetRiskScore(alert, 73);
    KDSEvent::SetSeverity(alert, 73);
    MemoryScan::PreventAndNotify(context, alert, 1700000000);
    ASSERT_EQ(calls.size(), c.signalled ? 1u : 0u) << c.pid << " " << c.answer.value;
    if (c.signalled) {
      EXPECT_EQ(calls[0].pid, c.pid);
      EXPECT_EQ(calls[0].signal, SIGKILL);
      EXPECT_EQ(calls[0].startTime, 1700000000u);
    }
    EXPECT_EQ(TextAt(alert, "event.outcome"), c.outcome) << c.pid << " " << c.answer.value;
    EXPECT_EQ(NumberAt(alert, "event.risk_score"), c.risk) << c.pid;
    EXPECT_EQ(NumberAt(alert, "event.severity"), c.risk) << c.pid;
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].action, EndUserNotification::Prevented);
  }
}

TEST_F(MemoryScanWorkerTest, ARealKillChecksTheStartTime) {
  // The kill itself refuses a process whose start differs from the one scanned.
  MemoryChild child(MarkedLayout());
  ASSERT_TRUE(child.Running());
  const uint64_t start = (ProcStartTicksOf(child.Pid()) - 116444736000000000ull) / 10000000;
  MemoryScanContext context;
  context.prevention = true;
  context.event = ProcessEventOf(child.Pid(), "exec");
  Value::Map alert;
  MemoryScan::PreventAndNotify(context, alert, start - 3600);
  EXPECT_TRUE(child.Running());
  EXPECT_NE(TextAt(alert, "event.outcome"), "failure");
  MemoryScan::PreventAndNotify(context, alert, start);
  bool killed = false;
  for (int i = 0; i < 2000 && !child.Reap(killed); ++i) usleep(1000);
  EXPECT_TRUE(killed);
}

TEST_F(MemoryScanWorkerTest, DiagnosticOnlyNeitherKillsNorNotifies) {
  Configure(false, true, true);
  MemoryChild child(MarkedLayout());
  ASSERT_TRUE(child.Running());
  ScanOnce(EventOfChild(child.Pid()));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(TextAt(*sent[0], "message"), "Memory Threat Detection Alert: Memory.Marker.diag_marker");
  EXPECT_TRUE(notified.empty());
  EXPECT_TRUE(child.Running());
}

TEST_F(MemoryScanWorkerTest, TheWorkerThreadScansWhatTheTickHandsOver) {
  Configure(true, false, false);
  MemoryChild child(MarkedLayout());
  ASSERT_TRUE(child.Running());
  std::atomic<size_t> count{0};
  MemoryScan::State().hooks.send = [&](const std::shared_ptr<Value::Map>&) { ++count; };
  ASSERT_EQ(Cron::Create(), StatusCode::Success);
  ASSERT_EQ(MemoryScan::StartScanning(), StatusCode::Success);
  MemoryScan::OnEvent(EventOfChild(child.Pid()));
  clockMs += 5000;
  MemoryScan::OnTick();
  for (int i = 0; i < 20000 && count.load() == 0; ++i) usleep(1000);
  EXPECT_EQ(count.load(), 1u);
  MemoryScan::StopScanning();
  EXPECT_FALSE(MemoryScan::State().thread.IsRunning());
}

}  // namespace

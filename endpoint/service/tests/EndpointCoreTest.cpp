#include "EndpointCore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "AlertDetails.h"
#include "HttpLib.h"
#include "Log.h"
#include "LogHandlers.h"
#include "ProcessCache.h"
#include "support/Child.h"
#include "support/ComponentNames.h"
#include "support/LogCapture.h"

namespace {

std::vector<std::string> gCalls;

int32_t StartOk() {
  gCalls.push_back("start");
  return StatusCode::Success;
}
int32_t StartFails() {
  gCalls.push_back("start");
  return StatusCode::NotFound;
}
void StopRecorded() { gCalls.push_back("stop"); }
const char* NameAlpha() { return "alpha"; }

// Every component of the service, each recording its own stop.
#define NAMED_STOP(name) \
  [] { gCalls.push_back(name); }
struct Named {
  const char* name;
  PluginStopRoutine stop;
};
const Named kAll[] = {
    {"logging", NAMED_STOP("logging")},
    {"documentLogging", NAMED_STOP("documentLogging")},
    {"comms", NAMED_STOP("comms")},
    {"policy", NAMED_STOP("policy")},
    {"metadata", NAMED_STOP("metadata")},
    {"qa", NAMED_STOP("qa")},
    {"rulesEngine", NAMED_STOP("rulesEngine")},
    {"diz", NAMED_STOP("diz")},
    {"events", NAMED_STOP("events")},
    {"alerts", NAMED_STOP("alerts")},
    {"endUserNotification", NAMED_STOP("endUserNotification")},
    {"fileScore", NAMED_STOP("fileScore")},
    {"fileCache", NAMED_STOP("fileCache")},
    {"memoryProtection", NAMED_STOP("memoryProtection")},
    {"hostIsolation", NAMED_STOP("hostIsolation")},
    {"endpointDiagnostics", NAMED_STOP("endpointDiagnostics")},
    {"utilizationLimits", NAMED_STOP("utilizationLimits")},
    {"cloudServices", NAMED_STOP("cloudServices")},
    {"impactMonitor", NAMED_STOP("impactMonitor")},
    {"responseActions", NAMED_STOP("responseActions")},
    {"serviceComms", NAMED_STOP("serviceComms")},
    {"agentComms", NAMED_STOP("agentComms")},
};
#undef NAMED_STOP

class EndpointCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    saved_ = EndpointCore::Timings();
    StopEvent.Reset();
    UninstallStopRequested.store(0);
    ProcessEventsSendEnabled.store(0);
  }
  void TearDown() override {
    EndpointCore::Timings() = saved_;
    StopEvent.Reset();
    UninstallStopRequested.store(0);
    ProcessEventsSendEnabled.store(0);
    ServiceShutdown::Set(false);
  }

  static bool StoppedWithin(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (StopEvent.IsStopped()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return StopEvent.IsStopped();
  }

  ServiceTimings saved_;
};

TEST_F(EndpointCoreTest, LoadPluginRegistersOnlyStartedComponentsWithNewNames) {
  struct Case {
    const char* what;
    bool preRegistered;
    PluginStartRoutine start;
    int32_t expected;
    std::vector<std::string> calls;
    bool failLine;
  };
  const Case cases[] = {
      {"started", false, &StartOk, StatusCode::Success, {"start"}, false},
      {"start fails: own status not passed on", false, &StartFails, StatusCode::UnexpectedFailure,
       {"start"}, true},
      {"name taken: start not called", true, &StartOk, StatusCode::UnexpectedFailure, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gCalls.clear();
    LogCapture log;
    PluginRegistry registry;
    if (c.preRegistered) registry["alpha"] = Plugin{"alpha", &NameAlpha, &StartOk, nullptr};
    EXPECT_EQ(EndpointCore::LoadPlugin(registry, &NameAlpha, c.start, &StopRecorded), c.expected);
    EXPECT_EQ(gCalls, c.calls);
    EXPECT_EQ(log.Count("Loading plugin: alpha"), 1u);
    EXPECT_EQ(log.Count("Failed to load alpha"), c.failLine ? 1u : 0u);
    ASSERT_EQ(registry.size(), 1u * (c.expected == 0 || c.preRegistered));
    if (c.expected == 0) {
      EXPECT_EQ(registry["alpha"].stop, &StopRecorded);
    }
    if (c.preRegistered) {
      EXPECT_EQ(registry["alpha"].stop, nullptr);
    }
  }
}

TEST_F(EndpointCoreTest, ShutdownStopsPolicyFirstTheProducersByNameThenOutputDocumentLogAndLogging) {
  PluginRegistry registry;
  for (const Named& n : kAll) registry[n.name] = Plugin{n.name, nullptr, &StartOk, n.stop};
  LogCapture log;
  EndpointCore::Shutdown(registry);

  const std::vector<std::string>& expected = kStopOrder;
  EXPECT_EQ(gCalls, expected);
  EXPECT_TRUE(registry.empty());
  EXPECT_EQ(log.Count("Shutting down Zivededi core"), 1u);
  EXPECT_EQ(log.Count("Canceling all HTTP sessions"), 1u);
  EXPECT_EQ(log.Count("Hard shutdown enforcer has 89 seconds left"), 1u);
  EXPECT_EQ(log.Count("Hard shutdown enforcer not needed"), 1u);
  // The unload lines come in the stop order.
  std::vector<std::string> unloaded;
  for (const std::string& line : log.Lines()) {
    const size_t at = line.find("Unloading plugin: ");
    if (at != std::string::npos) unloaded.push_back(line.substr(at + 18));
  }
  EXPECT_EQ(unloaded, expected);
}

TEST_F(EndpointCoreTest, ShutdownKeepsEntriesWithoutStopAndNamesTheFixedStepsAlways) {
  PluginRegistry registry;
  registry["comms"] = Plugin{"comms", nullptr, &StartOk, nullptr};
  registry["zeta"] = Plugin{"zeta", nullptr, &StartOk, &StopRecorded};
  LogCapture log;
  EndpointCore::Shutdown(registry);
  EXPECT_EQ(gCalls, std::vector<std::string>{"stop"});
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.begin()->first, "comms");
  for (const char* name : {"policy", "comms", "documentLogging", "zeta", "logging"}) {
    EXPECT_EQ(log.Count(std::string("Unloading plugin: ") + name), 1u) << name;
  }

  // A second shutdown over the emptied rest runs its fixed steps again.
  registry.clear();
  log.Clear();
  EndpointCore::Shutdown(registry);
  EXPECT_EQ(log.Count("Unloading plugin: "), 4u);
  EXPECT_EQ(log.Count("Hard shutdown enforcer not needed"), 1u);
}

int gLookupSleeps = 0;
void SleepThenShutDown(uint32_t) {
  if (++gLookupSleeps != 1) return;
  PluginRegistry registry;
  EndpointCore::Shutdown(registry);
}

// A process lookup waits for the cache entry in sleeps; once the service shuts down the
// remaining attempts must not sleep, or stopping the components behind it stalls.
TEST_F(EndpointCoreTest, ShutdownEndsTheWaitOfAProcessLookup) {
  ProcessCache cache(16, 16);
  auto other = std::make_shared<ProcessCacheEntry>();
  other->SetPid(1);
  other->SetUniquePid("other");
  ASSERT_EQ(cache.Insert(other), StatusCode::Success);
  AlertDetails::SetProcessCache(&cache);
  AlertDetails::SetSleepFunction(&SleepThenShutDown);
  AlertDetails::ResetCaches();
  gLookupSleeps = 0;
  ProcessDetails details;
  {
    LogCapture log;
    AlertDetails::FindProcess(4000000, details, FromCache | FromProc | WaitForProcess);
  }
  AlertDetails::SetProcessCache(nullptr);
  AlertDetails::SetSleepFunction(nullptr);
  AlertDetails::ResetCaches();
  EXPECT_EQ(gLookupSleeps, 1);
  EXPECT_FALSE(details.entry);
}

uint64_t gMarkAtFirstStop = 0;

TEST_F(EndpointCoreTest, ShutdownCancelsHttpSessionsBeforeTheFirstComponentStops) {
  CurlWrapper transport;  // registered, so the cancel mark starts cleared
  ASSERT_EQ(HttpLib::CancelMark(), 0u);
  gMarkAtFirstStop = 0;
  PluginRegistry registry;
  registry["policy"] = Plugin{"policy", nullptr, &StartOk, [] {
                                gMarkAtFirstStop = HttpLib::CancelMark();
                              }};
  EndpointCore::Shutdown(registry);
  EXPECT_NE(gMarkAtFirstStop, 0u);
  HttpLib::TransportRequest request;
  request.url = "http://127.0.0.1:1/";
  EXPECT_EQ(transport.PerformWithProxies(request, "After shutdown", 1), StatusCode::Canceled);
}

void HangForever() {
  for (;;) pause();
}

TEST_F(EndpointCoreTest, EnforcerEndsAHungStopWithAFailureStatus) {
  Child child([] {
    Log::AddHandler(LogError, &Logging::StdoutHandler);
    Log::AddHandler(LogWarning, &Logging::StdoutHandler);
    Log::AddHandler(LogInfo, &Logging::StdoutHandler);
    EndpointCore::Timings().enforcerSeconds = 1;
    EndpointCore::Timings().enforcerPollMs = 100;
    PluginRegistry registry;
    registry["events"] = Plugin{"events", nullptr, &StartOk, &HangForever};
    registry["alerts"] = Plugin{"alerts", nullptr, &StartOk, [] { puts("alerts stopped"); }};
    EndpointCore::Shutdown(registry);
    return 0;
  });
  child.Finish(20000);
  ASSERT_FALSE(child.TimedOut()) << child.Output();
  ASSERT_TRUE(child.Exited()) << child.Output();
  EXPECT_EQ(child.ExitStatus(), EndpointCore::kEnforcerExitStatus);
  EXPECT_NE(child.ExitStatus(), 0);
  EXPECT_NE(child.Find("alerts stopped"), std::string::npos);
  const size_t action = child.Find("Hard shutdown enforcer took action");
  ASSERT_NE(action, std::string::npos) << child.Output();
  EXPECT_GT(child.Find("Terminating self"), action);
  EXPECT_EQ(child.Find("not needed"), std::string::npos);
}

// The first policy application runs on the thread that stops: a request while it hangs there
// still ends the process within the deadline, counted from the request.
TEST_F(EndpointCoreTest, AnArmedEnforcerCountsFromTheRequestWhileTheStoppingThreadHangs) {
  Child child([] {
    Log::AddHandler(LogError, &Logging::StdoutHandler);
    Log::AddHandler(LogInfo, &Logging::StdoutHandler);
    EndpointCore::Timings().enforcerSeconds = 1;
    EndpointCore::Timings().enforcerPollMs = 100;
    if (EndpointCore::ArmHardShutdown([] { puts("downloads canceled"); }) != StatusCode::Success)
      return 1;
    EndpointCore::RequestShutdown();
    HangForever();
    return 0;
  });
  child.Finish(20000);
  ASSERT_FALSE(child.TimedOut()) << child.Output();
  ASSERT_TRUE(child.Exited()) << child.Output();
  EXPECT_EQ(child.ExitStatus(), EndpointCore::kEnforcerExitStatus) << child.Output();
  const size_t started = child.Find("Hard shutdown enforcer started");
  ASSERT_NE(started, std::string::npos) << child.Output();
  EXPECT_GT(child.Find("downloads canceled"), started);
  EXPECT_GT(child.Find("Hard shutdown enforcer took action"), started);
}

// A stop without a request (a start that failed) runs under the armed deadline as well, and
// the watchdog ends with the stop.
TEST_F(EndpointCoreTest, AShutdownWithoutARequestStartsTheArmedDeadline) {
  Child child([] {
    Log::AddHandler(LogInfo, &Logging::StdoutHandler);
    EndpointCore::Timings().enforcerPollMs = 100;
    if (EndpointCore::ArmHardShutdown([] { puts("downloads canceled"); }) != StatusCode::Success)
      return 1;
    if (EndpointCore::ArmHardShutdown(nullptr) == StatusCode::Success) return 2;
    PluginRegistry registry;
    registry["alerts"] = Plugin{"alerts", nullptr, &StartOk, [] { puts("alerts stopped"); }};
    EndpointCore::Shutdown(registry);
    return 0;
  });
  child.Finish(20000);
  ASSERT_TRUE(child.Exited()) << child.Output();
  EXPECT_EQ(child.ExitStatus(), 0) << child.Output();
  EXPECT_NE(child.Find("Hard shutdown enforcer started"), std::string::npos) << child.Output();
  EXPECT_NE(child.Find("downloads canceled"), std::string::npos);
  EXPECT_NE(child.Find("alerts stopped"), std::string::npos);
  EXPECT_NE(child.Find("Hard shutdown enforcer not needed"), std::string::npos) << child.Output();
}

TEST_F(EndpointCoreTest, RequestOutsideAnUninstallStopsAtOnceAndLogsNothing) {
  LogCapture log;
  EXPECT_EQ(EndpointCore::RequestShutdown(), StatusCode::Success);
  EXPECT_TRUE(StopEvent.IsStopped());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(EndpointCore::RequestShutdown(), StatusCode::Success);
  EXPECT_TRUE(StopEvent.IsStopped());
}

TEST_F(EndpointCoreTest, UninstallWithoutProcessEventsSkipsTheFlushWait) {
  UninstallStopRequested.store(1);
  LogCapture log;
  EXPECT_EQ(EndpointCore::RequestShutdown(), StatusCode::Success);
  EXPECT_TRUE(StopEvent.IsStopped());
  EXPECT_EQ(log.Count("Process events disabled, skipping flush wait during uninstall"), 1u);
}

TEST_F(EndpointCoreTest, UninstallStopWaitsForAFlushReportedAfterTheRequest) {
  EndpointCore::Timings().flushWaitSeconds = 20;
  UninstallStopRequested.store(1);
  ProcessEventsSendEnabled.store(1);
  // A flush just before the request does not cover the events queued since.
  ShutdownFlush.Report();
  LogCapture log;
  EXPECT_EQ(EndpointCore::RequestShutdown(), StatusCode::Success);
  EXPECT_EQ(log.Count("Delaying shutdown up to 30 seconds to flush events"), 1u);
  EXPECT_FALSE(StoppedWithin(300));
  ShutdownFlush.Report();
  EXPECT_TRUE(StoppedWithin(5000));
}

TEST_F(EndpointCoreTest, UninstallStopHappensAfterTheFlushTimeWithoutAReport) {
  EndpointCore::Timings().flushWaitSeconds = 1;
  UninstallStopRequested.store(1);
  ProcessEventsSendEnabled.store(1);
  const auto start = std::chrono::steady_clock::now();
  EndpointCore::RequestShutdown();
  EXPECT_FALSE(StoppedWithin(500));
  EXPECT_TRUE(StoppedWithin(5000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
}

}  // namespace

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ComponentTable.h"
#include "HostIsolation.h"
#include "EndpointCore.h"
#include "ServiceEntry.h"
#include "InstallPaths.h"
#include "Log.h"
#include "LogHandlers.h"
#include "MainPosix.h"
#include "ServiceComms.h"
#include "ServiceCommsFunctions.h"
#include "VaultConfig.h"
#include "support/Child.h"
#include "support/ComponentNames.h"
#include "support/ScratchDir.h"

namespace {

using ComponentTable::kCount;

// What the recording routines do besides printing, per component index.
size_t gFailAt = kCount;
size_t gHangAt = kCount;
Component gOriginal[kCount];

template <size_t I>
int32_t RecordStart() {
  printf("started %s\n", gOriginal[I].name());
  fflush(stdout);
  if (I == gFailAt) return StatusCode::NotFound;
  return gOriginal[I].start();
}

template <size_t I>
void RecordStop() {
  printf("stopped %s\n", gOriginal[I].name());
  fflush(stdout);
  if (I == gHangAt) {
    for (;;) pause();
  }
  gOriginal[I].stop();
}

template <size_t... I>
void InstallRecorders(std::index_sequence<I...>) {
  auto& table = ComponentTable::Components();
  ((gOriginal[I] = table[I], table[I].start = &RecordStart<I>, table[I].stop = &RecordStop<I>),
   ...);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> Recorded(const std::string& output, const std::string& verb) {
  std::vector<std::string> names;
  const std::string prefix = verb + " ";
  size_t at = 0;
  while ((at = output.find(prefix, at)) != std::string::npos) {
    if (at == 0 || output[at - 1] == '\n') {
      const size_t end = output.find('\n', at);
      names.push_back(output.substr(at + prefix.size(), end - at - prefix.size()));
    }
    at += prefix.size();
  }
  return names;
}

class ServiceRunTest : public ::testing::Test {
 protected:
  // The service as the command "run" starts it, below a private install root, with short
  // waits and every routine of the component table recorded.
  std::function<int()> Service(size_t failAt = kCount, size_t hangAt = kCount,
                               uint32_t enforcerSeconds = 90, bool serviceOnly = false) {
    return [this, failAt, hangAt, enforcerSeconds, serviceOnly] {
      InstallLib::SetInstallRoot(root_.Path());
      for (int level = LogEmergency; level <= LogDebug; ++level) {
        Log::AddHandler(level, &Logging::StdoutHandler);
      }
      EndpointCore::Timings().mainWaitMs = 200;
      EndpointCore::Timings().enforcerPollMs = 100;
      EndpointCore::Timings().enforcerSeconds = enforcerSeconds;
      gFailAt = failAt;
      gHangAt = hangAt;
      InstallRecorders(std::make_index_sequence<kCount>());
      HostIsolation::ComputeSupported([] { return true; });
      if (serviceOnly) return -Entry::RunService();
      const char* argv[] = {"norvane-endpoint", "run", nullptr};
      return -MainPosix::RunByMode(2, const_cast<char**>(argv), false);
    };
  }

  ScratchDir root_;
};

TEST_F(ServiceRunTest, RunStartsEveryComponentInOrderAndStopsThemOnSigterm) {
  ASSERT_EQ(geteuid(), 0u) << "the service runs as root";
  Child child(Service());
  ASSERT_TRUE(child.WaitForText("Starting Zivededi main execution")) << child.Output();
  EXPECT_EQ(Recorded(child.Output(), "started"), kStartOrder);
  EXPECT_TRUE(Recorded(child.Output(), "stopped").empty());
  // The default stored configuration carries no signature, so it is not applied.
  EXPECT_LT(child.Find("Failed to apply initial policy from on disk configuration (Initial "
                       "Policy Application Failed)"),
            child.Find("Starting Zivededi main execution"));
  child.Signal(SIGTERM);
  child.Finish();
  ASSERT_TRUE(child.Exited()) << child.Output();
  EXPECT_EQ(child.ExitStatus(), 0) << child.Output();
  EXPECT_EQ(Recorded(child.Output(), "stopped"), kStopOrder);
  const size_t aborting = child.Find("Aborting due to signal");
  ASSERT_NE(aborting, std::string::npos);
  EXPECT_LT(aborting, child.Find("stopped policy"));
  EXPECT_NE(child.Find("Hard shutdown enforcer not needed"), std::string::npos);
  EXPECT_NE(child.Find("Zivededi execution completed."), std::string::npos);
}

// The stored configuration puts the JSON log at debug: every record of the run names the
// service's process, and one stop signal shuts the core down once.
TEST_F(ServiceRunTest, TheJsonLogNamesTheProcessAndShowsOneShutdown) {
  const std::string logs = root_ / "state/log";
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove_all(logs);
    Child child([this] {
      InstallLib::SetInstallRoot(root_.Path());
      std::string config = VaultConfig::DefaultConfig();
      config.replace(config.find("\"info\""), 6, "\"debug\"");
      if (VaultConfig::Instance().WriteConfig(config) != StatusCode::Success) return 99;
      return Service()();
    });
    ASSERT_TRUE(child.WaitForText("Starting Zivededi main execution")) << child.Output();
    child.Signal(signal);
    child.Finish();
    ASSERT_TRUE(child.Exited()) << child.Output();
    EXPECT_EQ(child.ExitStatus(), 0) << child.Output();
    EXPECT_EQ(Count(child.Output(), "Shutting down Zivededi core"), 1u) << child.Output();

    std::string json;
    for (const auto& file : std::filesystem::directory_iterator(logs)) {
      json += ReadWhole(file.path());
    }
    ASSERT_NE(json.find(" Unloading plugin: qa\""), std::string::npos) << "not at debug";
    EXPECT_EQ(Count(json, "Shutting down Zivededi core"), 1u);
    const std::string own = "\"process\":{\"pid\":" + std::to_string(child.Pid()) + ",";
    EXPECT_EQ(Count(json, "\"process\":{\"pid\":"), Count(json, own));
    EXPECT_EQ(Count(json, "\"pid\":0,"), 0u);
  }
}

TEST_F(ServiceRunTest, TheLocalStopCommandStopsTheService) {
  Child child(Service());
  ASSERT_TRUE(child.WaitForText("Starting Zivededi main execution")) << child.Output();
  InstallLib::SetInstallRoot(root_.Path());
  const StatusCode sent = ServiceCommsFunctions::SendStop(false);
  InstallLib::SetInstallRoot("");
  EXPECT_EQ(sent, StatusCode::Success);
  child.Finish();
  ASSERT_TRUE(child.Exited()) << child.Output();
  EXPECT_EQ(child.ExitStatus(), 0) << child.Output();
  EXPECT_NE(child.Find("Initiated Shutdown"), std::string::npos);
  EXPECT_EQ(Recorded(child.Output(), "stopped"), kStopOrder);
}

TEST_F(ServiceRunTest, ACriticalCommandHandlerThatCannotBeRegisteredEndsTheStart) {
  Child child([this] {
    ServiceComms::RegisterHandler(ServiceComms::StopService,
                                  [](const std::string&, std::string&) { return StatusCode(0); });
    return Service()();
  });
  child.Finish();
  ASSERT_TRUE(child.Exited()) << child.Output();
  EXPECT_EQ(child.ExitStatus(), -StatusCode::ServiceCommsCallbackRegistrationFailed);
  EXPECT_NE(child.Find("Failed to register critical ServiceComms handler: 4"), std::string::npos)
      << child.Output();
  const std::vector<std::string> started(kStartOrder.begin(), kStartOrder.begin() + 19);
  EXPECT_EQ(Recorded(child.Output(), "started"), started);
  EXPECT_EQ(Recorded(child.Output(), "stopped").size(), started.size());
}

TEST_F(ServiceRunTest, AFailingComponentStopsOnlyThoseStartedBeforeIt) {
  for (size_t failing : {size_t{0}, size_t{7}, size_t{18}, size_t{19}, size_t{21}}) {
    const std::string name = kStartOrder[failing];
    SCOPED_TRACE(name);
    Child child(Service(failing));
    child.Finish();
    ASSERT_TRUE(child.Exited()) << child.Output();
    EXPECT_EQ(child.ExitStatus(), -StatusCode::UnexpectedFailure);
    EXPECT_NE(child.Find("Failed to load " + name), std::string::npos) << child.Output();
    EXPECT_EQ(child.Find("Starting Zivededi main execution"), std::string::npos);

    const std::vector<std::string> started(kStartOrder.begin(),
                                           kStartOrder.begin() + failing + 1);
    EXPECT_EQ(Recorded(child.Output(), "started"), started);
    std::vector<std::string> stopped;
    for (const std::string& n : kStopOrder) {
      if (std::find(started.begin(), started.end() - 1, n) != started.end() - 1) {
        stopped.push_back(n);
      }
    }
    EXPECT_EQ(Recorded(child.Output(), "stopped"), stopped);
  }
}

TEST_F(ServiceRunTest, TheWatchdogEndsAHungStopWithAFailureStatus) {
  const size_t events = 8;
  Child child(Service(kCount, events, 1));
  ASSERT_TRUE(child.WaitForText("Starting Zivededi main execution")) << child.Output();
  child.Signal(SIGTERM);
  child.Finish();
  ASSERT_TRUE(child.Exited()) << child.Output();
  EXPECT_EQ(child.ExitStatus(), EndpointCore::kEnforcerExitStatus);
  EXPECT_NE(child.Find("Hard shutdown enforcer took action"), std::string::npos);
  const auto hung = std::find(kStopOrder.begin(), kStopOrder.end(), "events");
  ASSERT_NE(hung, kStopOrder.end());
  const std::vector<std::string> stopped(kStopOrder.begin(), hung + 1);
  EXPECT_EQ(stopped.back(), "events");
  EXPECT_EQ(Recorded(child.Output(), "stopped"), stopped);
}

TEST_F(ServiceRunTest, ASecondStopSignalEndsTheProcessAtOnceWithAFailureStatus) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Child child(Service(kCount, 8));
    ASSERT_TRUE(child.WaitForText("Starting Zivededi main execution")) << child.Output();
    child.Signal(signal);
    ASSERT_TRUE(child.WaitForText("stopped events")) << child.Output();
    child.Signal(signal);
    child.Finish(10000);
    ASSERT_TRUE(child.Exited()) << child.Output();
    EXPECT_EQ(child.ExitStatus(), MainPosix::SecondStopSignalExitStatus(signal));
    EXPECT_NE(child.ExitStatus(), 0);
  }
}

TEST_F(ServiceRunTest, TheServiceRefusesToRunWithoutRoot) {
  Child child([this] {
    if (geteuid() == 0 && setuid(65534) != 0) return 99;
    auto run = Service(kCount, kCount, 90, true);
    return run();
  });
  child.Finish();
  ASSERT_TRUE(child.Exited()) << child.Output();
  EXPECT_EQ(child.ExitStatus(), -StatusCode::NotPermitted);
  EXPECT_NE(child.Find("This program must be run with administrator privileges"),
            std::string::npos);
  EXPECT_TRUE(Recorded(child.Output(), "started").empty());
  EXPECT_NE(child.Find("Unloading plugin: logging"), std::string::npos);
}

TEST_F(ServiceRunTest, HeapProfilingSignalSetsTheFlagWithoutBreakingBlockedCalls) {
  Child child([] {
    if (MainPosix::StartSignalHandling() != StatusCode::Success) return 1;
    int fds[2];
    if (pipe(fds) != 0) return 2;
    ssize_t got = -2;
    int error = 0;
    std::thread reader([&] {
      char byte;
      got = read(fds[0], &byte, 1);
      error = errno;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (write(fds[1], "x", 1) != 1) return 3;
    reader.join();
    MainPosix::StopSignalHandling();
    if (got != 1) return 10 + error;
    return HeapProfilingToggleRequested.load() == 1 ? 0 : 4;
  });
  child.Finish();
  ASSERT_TRUE(child.Exited());
  EXPECT_EQ(child.ExitStatus(), 0);
}

TEST_F(ServiceRunTest, FatalSignalsEndTheProcessByTheirDefaultAction) {
  for (int signal : {SIGABRT, SIGSEGV, SIGXFSZ}) {
    SCOPED_TRACE(signal);
    Child child([signal] {
      rlimit none{0, 0};
      setrlimit(RLIMIT_CORE, &none);
      if (MainPosix::StartSignalHandling() != StatusCode::Success) return 1;
      int fds[2];
      if (pipe(fds) != 0) return 2;
      MainPosix::FatalSignalDescriptor.store(fds[1]);
      raise(signal);
      return 3;
    });
    child.Finish();
    EXPECT_EQ(child.TermSignal(), signal) << child.Output();
  }
}

TEST_F(ServiceRunTest, StopIsAnsweredBeforeTheServiceStops) {
  Child child(Service());
  ASSERT_TRUE(child.WaitForText("Starting Zivededi main execution")) << child.Output();
  InstallLib::SetInstallRoot(root_.Path());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ServiceCommsFunctions::SendStop(false), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  child.Finish();
  InstallLib::SetInstallRoot("");
  ASSERT_TRUE(child.Exited()) << child.Output();
  EXPECT_EQ(child.ExitStatus(), 0) << child.Output();
  EXPECT_NE(child.Find("Initiated Shutdown"), std::string::npos) << child.Output();
  EXPECT_EQ(Recorded(child.Output(), "stopped"), kStopOrder);
}

TEST_F(ServiceRunTest, ASecondServiceBesideAStoppedFirstEndsBeforeAnyComponent) {
  Child first(Service());
  ASSERT_TRUE(first.WaitForText("Starting Zivededi main execution")) << first.Output();
  InstallLib::SetInstallRoot(root_.Path());
  const std::string socket = ServiceComms::GetSocketPath().string();
  InstallLib::SetInstallRoot("");
  struct stat before {};
  ASSERT_EQ(::stat(socket.c_str(), &before), 0);
  // Frozen, the first cannot even answer the probe: only the lock tells that it runs.
  first.Signal(SIGSTOP);

  Child second(Service());
  second.Finish();
  ASSERT_TRUE(second.Exited()) << second.Output();
  EXPECT_EQ(second.ExitStatus(), 35) << second.Output();
  EXPECT_NE(second.Find("Is Zivededi already running?"), std::string::npos) << second.Output();
  EXPECT_TRUE(Recorded(second.Output(), "started").empty()) << second.Output();
  struct stat after {};
  ASSERT_EQ(::stat(socket.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  first.Signal(SIGCONT);
  first.Signal(SIGTERM);
  first.Finish();
  ASSERT_TRUE(first.Exited()) << first.Output();
  EXPECT_EQ(first.ExitStatus(), 0) << first.Output();
}

TEST_F(ServiceRunTest, AFolderOfAnotherOwnerRefusesTheStart) {
  InstallLib::SetInstallRoot(root_.Path());
  const std::string cache = InstallLib::GetCacheDirectory();
  InstallLib::SetInstallRoot("");
  ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
  Child child(Service());
  child.Finish();
  ASSERT_TRUE(child.Exited()) << child.Output();
  EXPECT_EQ(child.ExitStatus(), -StatusCode::NotPermitted) << child.Output();
  EXPECT_NE(child.Find("belongs to uid 65534"), std::string::npos) << child.Output();
  EXPECT_TRUE(Recorded(child.Output(), "started").empty());
}

}  // namespace

#include "MainPosix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ComponentTable.h"
#include "Environment.h"
#include "HostPaths.h"
#include "InstallPaths.h"
#include "LoggingConfig.h"
#include "support/Child.h"
#include "support/ScratchDir.h"

namespace {

int RunByMode(std::vector<const char*> args, bool notNative = false) {
  args.insert(args.begin(), "norvane-endpoint");
  args.push_back(nullptr);
  return Main::ExitValue(MainPosix::RunByMode(static_cast<int>(args.size() - 1),
                                              const_cast<char**>(args.data()), notNative));
}

bool DropRoot() { return geteuid() != 0 || setuid(65534) == 0; }

// The first component reports what the service sees and ends the start-up.
int32_t ReportAndFail() {
  printf("started in kubernetes=%d\n", Environment::IsInKubernetes() ? 1 : 0);
  return StatusCode::NotFound;
}

TEST(MainTest, ExitValueIsTheNegatedStatusAndNeverZeroForAFailure) {
  const std::pair<int32_t, int> cases[] = {
      {StatusCode::Success, 0},
      {StatusCode::InvalidInput, 3},
      {StatusCode::AdminPrivilegesRequired, 108},
      {StatusCode::ProcessIsRunningInEmulationOnNonNativeCPUArchitecture, 135},
      {StatusCode::UnexpectedFailure, 37},
      {StatusCode::ServiceCommsCallbackRegistrationFailed, 245},
      {StatusCode::FailedToCreateQuarantineDirectory, 1},
  };
  for (const auto& [status, expected] : cases) {
    const int value = Main::ExitValue(status);
    EXPECT_EQ(value & 0xff, expected) << status;
  }
}

TEST(MainTest, KernelArchitectureFromTheVersionTextLooksForArmFirst) {
  const std::pair<const char*, const char*> cases[] = {
      {"Linux version 6.1.0-arm64 (gcc for x86_64 cross)", "aarch64"},
      {"Linux version 6.1.0 x86_64 aarch64", "aarch64"},
      {"Linux version 6.1.0-amd64", "x86_64"},
      {"Linux version 6.1.0 (x86_64)", "x86_64"},
      {"Linux version 6.1.0 riscv64", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(Main::KernelArchitectureFromVersion(text), expected) << text;
  }
}

TEST(MainTest, NativeArchitectureCheckComparesTheKernelWithTheProcess) {
  utsname names {};
  ASSERT_EQ(uname(&names), 0);
  const std::string machine = names.machine;
  const std::string other = machine == "aarch64" ? "x86_64" : "aarch64";
  struct Case {
    const char* what;
    const char* arch;     // nullptr: no such file
    const char* version;  // nullptr: no such file
    bool foreign;
  };
  const std::string archSame = machine + "\n";
  const std::string archOther = other + "\n";
  const std::string versionOther = "Linux version 6.1.0 " + std::string(other == "aarch64" ? "arm64" : "amd64");
  const Case cases[] = {
      {"arch file names the process's machine", archSame.c_str(), nullptr, false},
      {"arch file names another machine", archOther.c_str(), nullptr, true},
      {"version text names another machine", nullptr, versionOther.c_str(), true},
      {"version text names nothing known", nullptr, "Linux version 6.1.0", false},
      {"neither file", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir root;
    for (const char* dir : {"proc", "proc/sys", "proc/sys/kernel"}) mkdir((root / dir).c_str(), 0755);
    if (c.arch != nullptr) root.Put("proc/sys/kernel/arch", c.arch);
    if (c.version != nullptr) root.Put("proc/version", c.version);
    HostPaths::SetRoot(root.Path());
    EXPECT_EQ(Main::CheckNativeArchitecture(), c.foreign);
    HostPaths::SetRoot("");
  }
}

TEST(MainPosixTest, VersionRunsForEveryUserAndOtherCommandsNeedRoot) {
  struct Case {
    std::vector<const char*> args;
    bool notNative;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {{"version"}, false, 0, "version: 8.19.25"},
      {{"VERSION"}, true, 0, "This program must be run on native CPU architecture"},
      {{"status"}, false, 108, "Error: This program must be run as root\n"},
      {{"run"}, true, 108, "Error: This program must be run as root\n"},
      {{"run", "--bogus"}, false, 3, "Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Child child([&c] { return DropRoot() ? RunByMode(c.args, c.notNative) : 99; });
    child.Finish();
    ASSERT_TRUE(child.Exited());
    EXPECT_EQ(child.ExitStatus(), c.status) << child.Output();
    EXPECT_NE(child.Find(c.output), std::string::npos) << child.Output();
  }
}

TEST(MainPosixTest, EveryCommandStoresTheProcessIdForTheLogBeforeItsFirstRecord) {
  for (const char* command : {"version", "bogus-command", "run"}) {
    SCOPED_TRACE(command);
    // Under emulation "run" ends before it starts anything.
    Child child([command] {
      Logging::SetProcessId(0);
      RunByMode({command}, true);
      return Logging::GetProcessId() == static_cast<int32_t>(getpid()) ? 0 : 1;
    });
    child.Finish();
    EXPECT_EQ(child.ExitStatus(), 0) << child.Output();
  }
}

TEST(MainPosixTest, VersionUnderEmulationPrintsTheWarningAfterTheBanner) {
  Child child([] { return RunByMode({"version"}, true); });
  child.Finish();
  EXPECT_EQ(child.ExitStatus(), 0);
  const size_t banner = child.Find("version: 8.19.25");
  ASSERT_NE(banner, std::string::npos);
  EXPECT_GT(child.Find("This program must be run on native CPU architecture\n"), banner);
}

TEST(MainPosixTest, RunUnderEmulationStartsNothing) {
  ASSERT_EQ(geteuid(), 0u);
  Child child([] {
    ComponentTable::Components()[0].start = &ReportAndFail;
    return RunByMode({"run"}, true);
  });
  child.Finish();
  EXPECT_EQ(child.ExitStatus(), 135);
  EXPECT_EQ(child.Find("started"), std::string::npos) << child.Output();
}

// The service starts at info unless --log-level says otherwise, and a level the stored
// configuration names for the destination stands until a policy comes; other commands keep
// debug. A logging section that fails afterwards leaves that level, whichever it is.
TEST(MainPosixTest, TheServiceStartsAtTheGivenTheStoredOrTheInfoLevel) {
  const struct {
    const char* name;
    const char* level;
    bool given;
    bool service;
    LoggingConfig stored;
    const char* expected;
  } cases[] = {
      {"service without a level", "debug", false, true, {}, "info"},
      {"service with a level", "debug", true, true, {{"stdout", "warning"}}, "debug"},
      {"stored configuration", "debug", false, true, {{"Stdout", "warning"}}, "warning"},
      {"stored configuration of another handler", "debug", false, true, {{"syslog", "error"}},
       "info"},
      {"another command without a level", "debug", false, false, {}, "debug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainPosix::SetCommandLineLogging("stdout", c.level, c.given, c.service);
    // What the logging component's start applies: its file handler, then the stored section.
    LoggingConfig started{{"file", "info"}};
    started.insert(c.stored.begin(), c.stored.end());
    std::string message;
    ASSERT_EQ(Logging::Configure(started, message), StatusCode::Success) << message;
    MainPosix::ReapplyCommandLineLogging();
    LoggingConfig applied = Logging::GetAppliedConfig();
    EXPECT_EQ(applied["stdout"], c.expected);
    EXPECT_EQ(applied["file"], "info") << "the destination's handler replaced the others";
    EXPECT_NE(Logging::Configure({{"stdout", "bogus"}}, message), StatusCode::Success);
    EXPECT_EQ(Logging::GetAppliedConfig()["stdout"], c.expected);
  }
  MainPosix::SetCommandLineLogging("", "debug", false, false);
  std::string message;
  Logging::Configure({}, message);
}

TEST(MainPosixTest, TheKubernetesVariableCountsEvenWhenEmpty) {
  ASSERT_EQ(geteuid(), 0u);
  ScratchDir root;
  for (const char* value : std::vector<const char*>{"", "1", nullptr}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    Child child([value, &root] {
      if (value != nullptr) {
        setenv("NORVANE_ENDPOINT_K8S", value, 1);
      } else {
        unsetenv("NORVANE_ENDPOINT_K8S");
      }
      InstallLib::SetInstallRoot(root.Path());
      ComponentTable::Components()[0].start = &ReportAndFail;
      return RunByMode({"run"});
    });
    child.Finish();
    EXPECT_EQ(child.ExitStatus(), 37);
    // This test itself does not run in a pod, so the variable decides.
    const std::string expected = value != nullptr ? "kubernetes=1" : "kubernetes=0";
    EXPECT_NE(child.Find(expected), std::string::npos) << child.Output();
  }
}

}  // namespace

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "MainPosix.h"
#include "support/Child.h"
#include "support/InstallHost.h"
#include "support/PrivateTmpfs.h"

namespace {

int InstCmdRun(std::vector<const char*> args) {
  args.insert(args.begin(), "norvane-endpoint");
  args.push_back(nullptr);
  return Main::ExitValue(MainPosix::RunByMode(static_cast<int>(args.size() - 1),
                                              const_cast<char**>(args.data()), false));
}

bool InstCmdExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The command line as a user types it, each command in a child of its own.
TEST(InstallCommands, TheCommandLineInstallsUninstallsAndSkipsInsideKubernetes) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    InstallHost host(tmp, "none");
    const std::string package = host.Package(InstallHost::FullPackage("#!/bin/sh\n"));
    const std::string refused =
        host.Package(InstallHost::Without(InstallHost::FullPackage(), "NOTICE.txt"));
    const std::string program = host.installRoot + "norvane-endpoint";
    const std::string state = host.installRoot + "state";
    struct Step {
      const char* name;
      std::vector<const char*> args;
      bool kubernetes;
      int exitStatus;
      const char* output;
      bool programAfter;
      bool stateAfter;
    };
    const Step steps[] = {
        {"a refused package on a new host",
         {"install", "--resources", refused.c_str(), "--no-system-services", "--log", "stdout"},
         false,
         216,
         "Multiple files named NOTICE.txt found in install zip",
         false,
         false},
        {"inside a pod nothing is installed",
         {"install", "--resources", package.c_str(), "--no-system-services", "--log", "stdout"},
         true,
         0,
         "Running in a Kubernetes pod",
         false,
         false},
        {"install",
         {"install", "--resources", package.c_str(), "--no-system-services", "--log", "stdout"},
         false,
         0,
         "Wrote installation file: ",
         true,
         true},
        {"verify: the stub prints nothing",
         {"verify", "--log", "stdout"},
         false,
         2,
         "Installed endpoint is a different version; found: []",
         true,
         true},
        {"clean-up does nothing",
         {"uninstall", "--cleanup", "--log", "stdout"},
         false,
         0,
         "Rollback Cleanup is deprecated, no action taken.",
         true,
         true},
        {"rollback keeps state",
         {"uninstall", "--rollback", "--log", "stdout"},
         false,
         0,
         "Rollback Uninstall is deprecated, remapping to --keepstate.",
         false,
         true},
        {"install again",
         {"install", "--resources", package.c_str(), "--no-system-services", "--log", "stdout"},
         false,
         0,
         "Wrote installation file: ",
         true,
         true},
        {"uninstall",
         {"uninstall", "--log", "stdout"},
         false,
         0,
         "Failed to stop running Zivededi, continuing but uninstall may not work",
         false,
         false},
        {"verify: not installed",
         {"verify", "--log", "stdout"},
         false,
         1,
         "Zivededi is not installed",
         false,
         false},
        {"no package",
         {"install", "--resources", "/nonexistent.zip"},
         false,
         3,
         "Error: ",
         false,
         false},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      Child child([&step] {
        if (step.kubernetes) ::setenv("NORVANE_ENDPOINT_K8S", "1", 1);
        return InstCmdRun(step.args);
      });
      child.Finish();
      ASSERT_TRUE(child.Exited());
      EXPECT_EQ(child.ExitStatus(), step.exitStatus) << child.Output();
      EXPECT_NE(child.Find(step.output), std::string::npos) << child.Output();
      EXPECT_EQ(InstCmdExists(program), step.programAfter);
      EXPECT_EQ(InstCmdExists(state), step.stateAfter);
    }
  });
}

}  // namespace

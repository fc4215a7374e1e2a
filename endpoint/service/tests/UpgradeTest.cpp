#include "Upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Environment.h"
#include "Installer.h"
#include "StatusCode.h"
#include "VaultConfig.h"
#include "support/InstallHost.h"
#include "support/LogCapture.h"
#include "support/PrivateTmpfs.h"
#include "support/TextLines.h"

namespace {

// An installed program that logs its arguments and exits as scripted: <dir>/keepstate,
// rollback, cleanup and version hold the exit codes (0 when missing), <dir>/banner what version
// prints.
std::string StubProgram(const std::string& dir) {
  return "#!/bin/sh\n"
         "d='" +
         dir +
         "'\n"
         "echo \"$*\" >> \"$d/runs.log\"\n"
         "case \"$1 $2\" in\n"
         "  'uninstall --keepstate') exit $(cat \"$d/keepstate\" 2>/dev/null || echo 0) ;;\n"
         "  'uninstall --rollback') exit $(cat \"$d/rollback\" 2>/dev/null || echo 0) ;;\n"
         "  'uninstall --cleanup') echo cleaned; exit $(cat \"$d/cleanup\" 2>/dev/null || echo 0) "
         ";;\n"
         "  'version --log') cat \"$d/banner\"; echo 'to stderr' >&2;"
         " exit $(cat \"$d/version\" 2>/dev/null || echo 0) ;;\n"
         "esac\n"
         "exit 9\n";
}

std::vector<std::string> UpgRuns(const std::string& dir) { return ReadLines(dir + "/runs.log"); }

bool UpgExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string UpgStoredConfig() {
  std::string text;
  std::string time;
  return VaultConfig::Instance().ReadStoredConfig(text, time) == 0 ? text : "<none>";
}

using Runs = std::vector<std::string>;
const char* const kKeep = "uninstall --keepstate --log stdout";
const char* const kRollback = "uninstall --rollback --log stdout";
const char* const kCleanup = "uninstall --cleanup --log stdout";

TEST(Upgrade, TheOldProgramUninstallsItselfThenTheNewFilesGoIn) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    struct Case {
      const char* name;
      const char* keepstate;
      const char* rollback;
      const char* cleanup;
      Runs runs;
      bool fullUninstall;
      int32_t status;
    };
    const Case cases[] = {
        {"keeps state", "0", "0", "0", {kKeep}, false, 0},
        {"older program: rollback, then clean-up",
         "3",
         "0",
         "0",
         {kKeep, kRollback, kCleanup},
         false,
         0},
        {"clean-up fails", "3", "0", "1", {kKeep, kRollback, kCleanup}, false, -231},
        {"rollback fails too", "3", "1", "0", {kKeep, kRollback}, true, 0},
        {"keepstate fails", "1", "0", "0", {kKeep}, true, 0},
    };
    int made = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string dir = tmp + "/" + std::to_string(++made);
      InstallHost host(dir, "none");
      SvcWrite(dir + "/keepstate", c.keepstate);
      SvcWrite(dir + "/rollback", c.rollback);
      SvcWrite(dir + "/cleanup", c.cleanup);
      ASSERT_EQ(InstallLib::Install(host.Package(InstallHost::FullPackage(StubProgram(dir))), "",
                                    false, false),
                0);
      ASSERT_EQ(VaultConfig::Instance().WriteConfig("{\"kept\":1}"), 0);
      SvcMakeDirs(dir, {"new"});
      InstallLib::SetRunningProgramPath(dir + "/new/norvane-endpoint");
      LogCapture log;
      EXPECT_EQ(
          InstallLib::Upgrade(host.Package(InstallHost::FullPackage("new program")), false, false),
          c.status);
      InstallLib::SetRunningProgramPath("");
      EXPECT_EQ(UpgRuns(dir), c.runs);
      EXPECT_EQ(SvcRead(host.installRoot + "norvane-endpoint"), "new program");
      EXPECT_EQ(UpgStoredConfig(), c.fullUninstall ? "<none>" : "{\"kept\":1}");
      EXPECT_EQ(log.Count("attempting full uninstall"), c.fullUninstall ? 1u : 0u);
      if (std::string(c.keepstate) == "1") {
        EXPECT_EQ(log.Count("Upgrade helper process with arguments " + std::string(kKeep) +
                            " failed. Exit code: 1 StdOut:  StdErr: "),
                  1u);
      }
      // The folder stays, the copy goes.
      struct stat info {};
      ASSERT_EQ(::lstat((dir + "/new/previous").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0700u);
      EXPECT_FALSE(UpgExists(dir + "/new/previous/norvane-endpoint"));
    }
  });
}

TEST(Upgrade, WithoutAnInstalledProgramOrWithAForeignPreviousFolderTheFullUninstallRuns) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    struct Case {
      const char* name;
      bool installed;
      const char* previous;  // "link", "foreign" or "" for none
    };
    int made = 0;
    for (const Case& c :
         {Case{"nothing installed", false, ""}, Case{"previous is a link", true, "link"},
          Case{"previous is another user's", true, "foreign"},
          Case{"previous is open to others", true, "open"}}) {
      SCOPED_TRACE(c.name);
      const std::string dir = tmp + "/" + std::to_string(++made);
      InstallHost host(dir, "none");
      if (c.installed) {
        ASSERT_EQ(InstallLib::Install(host.Package(InstallHost::FullPackage(StubProgram(dir))), "",
                                      false, false),
                  0);
      }
      SvcMakeDirs(dir, {"new", "elsewhere"});
      const std::string previous = dir + "/new/previous";
      const std::string kind = c.previous;
      if (kind == "link") ::symlink((dir + "/elsewhere").c_str(), previous.c_str());
      if (kind == "foreign" || kind == "open") SvcMakeDirs(dir, {"new/previous"});
      if (kind == "foreign") {
        ASSERT_EQ(::chown(previous.c_str(), 1234, 1234), 0);
      }
      if (kind == "open") ::chmod(previous.c_str(), 0777);
      InstallLib::SetRunningProgramPath(dir + "/new/norvane-endpoint");
      LogCapture log;
      EXPECT_EQ(
          InstallLib::Upgrade(host.Package(InstallHost::FullPackage("new program")), false, false),
          0);
      InstallLib::SetRunningProgramPath("");
      EXPECT_EQ(SvcRead(host.installRoot + "norvane-endpoint"), "new program");
      if (kind == "open") {
        // A root-owned folder is tightened and used.
        EXPECT_EQ(UpgRuns(dir), Runs{kKeep});
        struct stat info {};
        ASSERT_EQ(::lstat(previous.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
      } else {
        EXPECT_TRUE(UpgRuns(dir).empty());
        EXPECT_EQ(log.Count("attempting full uninstall"), 1u);
        EXPECT_FALSE(UpgExists(dir + "/elsewhere/norvane-endpoint"));
      }
    }
  });
}

TEST(Upgrade, VerificationComparesTheInstalledBanner) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    InstallHost host(tmp, "none");
    LogCapture log({LogError, LogNotice, LogInfo});
    EXPECT_EQ(InstallLib::VerifyInstallation(), -1);
    EXPECT_EQ(log.Count("Zivededi is not installed"), 1u);
    ASSERT_EQ(InstallLib::Install(host.Package(InstallHost::FullPackage(StubProgram(tmp))), "",
                                  false, false),
              0);
    const std::string banner = Environment::GetVersionBanner();
    struct Case {
      const char* name;
      std::string printed;
      const char* exitCode;
      int32_t status;
      const char* message;
    };
    const Case cases[] = {
        {"same banner", "  " + banner + "\n", "0", 0, "Installed endpoint is expected version"},
        {"another banner", "Zivededi 0.0.1\n", "0", -2, "found: [Zivededi 0.0.1], expected: ["},
        {"log lines before the banner", "INFO starting\n" + banner + "\n", "0", -2,
         "Installed endpoint is a different version"},
        {"failing version command", banner + "\n", "1", -2,
         "'endpoint version' failed with exitcode: 1"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SvcWrite(tmp + "/banner", c.printed);
      SvcWrite(tmp + "/version", c.exitCode);
      log.Clear();
      EXPECT_EQ(InstallLib::VerifyInstallation(), c.status);
      EXPECT_EQ(log.Count(c.message), 1u);
      EXPECT_EQ(UpgRuns(tmp).back(), "version --log stdout");
    }
  });
}

TEST(Upgrade, TheHelperMapsExitCodes) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    struct Case {
      const char* exitCode;
      int32_t status;
    };
    for (const Case& c : {Case{"0", 0}, Case{"3", -3}, Case{"1", -231}, Case{"2", -231}}) {
      SCOPED_TRACE(c.exitCode);
      SvcWrite(tmp + "/keepstate", c.exitCode);
      SvcWrite(tmp + "/helper", StubProgram(tmp), 0700);
      EXPECT_EQ(InstallLib::RunUpgradeHelper(tmp + "/helper", kKeep), c.status);
    }
    EXPECT_NE(InstallLib::RunUpgradeHelper(tmp + "/absent", kKeep), 0);
  });
}

}  // namespace

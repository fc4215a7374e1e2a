#include "Installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "InstallLayout.h"
#include "InstallPaths.h"
#include "StatusCode.h"
#include "VaultConfig.h"
#include "support/InstallHost.h"
#include "support/LogCapture.h"
#include "support/PrivateTmpfs.h"

namespace {

bool InstExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

mode_t InstMode(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::string StoredConfigText() {
  std::string text;
  std::string time;
  return VaultConfig::Instance().ReadStoredConfig(text, time) == 0 ? text : "<none>";
}

// The installed files of this host's rows.
std::vector<InstallLib::InstallFile> InstalledRows() {
  std::vector<InstallLib::InstallFile> rows;
  for (const InstallLib::InstallFile& file : InstallLib::CurrentInstallConfig().files)
    if (!file.installedPath.empty()) rows.push_back(file);
  return rows;
}

void PutQuarantine(const InstallHost& host) {
  for (const std::string& volume : host.volumes) {
    SvcMakeDirs(volume, {".nquarantine"});
    SvcWrite(volume + "/.nquarantine/held", "quarantined");
  }
}

TEST(Installer, InstallPutsEveryFileStoresTheConfigurationAndStartsTheService) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    InstallHost host(tmp, "systemd");
    SvcWrite(host.services.root + "/active-on", "1");
    const std::string package = host.Package(InstallHost::FullPackage("#!/bin/sh\n"));
    SvcWrite(tmp + "/initial.yaml", "fleet:\n  name: alpha\n  size: 3\n");
    LogCapture log;
    ASSERT_EQ(InstallLib::Install(package, tmp + "/initial.yaml", true, false), 0);

    const auto rows = InstalledRows();
    // 27 rows less the other architectures' two programs and connect hook.
    ASSERT_EQ(rows.size(), 24u);
    for (const InstallLib::InstallFile& file : rows) {
      SCOPED_TRACE(file.installedPath);
      struct stat info {};
      ASSERT_EQ(::lstat(file.installedPath.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_mode & 07777, file.installedName == "norvane-endpoint" ? 0500u : 0600u);
      EXPECT_EQ(info.st_uid, 0u);
      EXPECT_EQ(SvcRead(file.installedPath), file.installedName == "norvane-endpoint"
                                                 ? "#!/bin/sh\n"
                                                 : "content of " + file.packageName);
      EXPECT_EQ(log.Count("Wrote installation file: " + file.installedPath), 1u);
    }
    EXPECT_EQ(SvcRead(host.installRoot + "cache/eBPF/KprobeConnectHook.bpf.o"),
              "content of KprobeConnectHook_x64.bpf.o");
    EXPECT_EQ(SvcRead(host.installRoot + "state/artifacts/global-artifacts/manifest.json"),
              "content of manifest-linux.json");
    struct Folder {
      const char* path;
      mode_t mode;
    };
    for (const Folder& folder : {Folder{"", 0755}, Folder{"cache", 0700}, Folder{"state", 0700},
                                 Folder{"state/artifacts", 0700}, Folder{"cache/resources", 0755},
                                 Folder{"cache/eBPF", 0700}}) {
      SCOPED_TRACE(folder.path);
      EXPECT_EQ(InstMode(host.installRoot + folder.path), folder.mode);
    }

    const std::string stored = StoredConfigText();
    EXPECT_NE(stored.find("\"fleet\""), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"alpha\""), std::string::npos) << stored;
    EXPECT_EQ(stored.find("fleet:"), std::string::npos) << stored;
    EXPECT_TRUE(InstExists(host.installRoot + "state/vault/.seed"));

    const std::vector<std::string> calls = host.services.Calls();
    const std::vector<std::string> expected = {
        "systemctl list-unit-files",          "systemctl daemon-reload",
        "systemctl list-unit-files",          "systemctl daemon-reload",
        "systemctl enable NorvaneEndpoint",   "systemctl start NorvaneEndpoint",
        "systemctl is-active NorvaneEndpoint"};
    EXPECT_EQ(calls, expected);
    EXPECT_NE(SvcRead(host.services.root + "/etc/systemd/system/NorvaneEndpoint.service")
                  .find("ExecStart=" + host.installRoot + "norvane-endpoint run"),
              std::string::npos);
  });
}

TEST(Installer, APackageThatCannotServeChangesNothing) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    InstallHost host(tmp, "systemd");
    PackageEntries twice = InstallHost::FullPackage();
    twice.emplace_back("other/NOTICE.txt", "second notice");
    struct Case {
      const char* name;
      std::string package;
      int32_t status;
    };
    const std::string notZip = tmp + "/packages/not-a-zip.zip";
    SvcWrite(notZip, "this is no archive");
    const Case cases[] = {
        {"no package", tmp + "/packages/absent.zip", -215},
        {"not a zip", notZip, -74},
        {"NOTICE.txt twice", host.Package(twice), -216},
        {"no x64 connect hook",
         host.Package(
             InstallHost::Without(InstallHost::FullPackage(), "KprobeConnectHook_x64.bpf.o")),
         -216},
        {"no program",
         host.Package(InstallHost::Without(InstallHost::FullPackage(), "64_Bit_Endpoint_Linux")),
         -216},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(InstallLib::Install(c.package, "", true, false), c.status);
      EXPECT_FALSE(InstExists(host.vendorRoot));
      EXPECT_TRUE(host.services.Calls().empty());
    }
    // Another architecture's program may be missing.
    EXPECT_EQ(InstallLib::Install(host.Package(InstallHost::Without(InstallHost::FullPackage(),
                                                                    "32_Bit_Endpoint_Linux")),
                                  "", false, false),
              0);
  });
}

TEST(Installer, ARegisteredServiceRefusesTheInstallAndLeavesEveryFile) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    InstallHost host(tmp, "systemd");
    const std::string first = host.Package(InstallHost::FullPackage("first"));
    ASSERT_EQ(InstallLib::Install(first, "", false, false), 0);
    SvcWrite(host.services.root + "/listing", "NorvaneEndpoint.service enabled\n");
    LogCapture log;
    EXPECT_EQ(
        InstallLib::Install(host.Package(InstallHost::FullPackage("second")), "", true, false),
        -21);
    EXPECT_EQ(log.Count("Service NorvaneEndpoint already exists"), 1u);
    for (const InstallLib::InstallFile& file : InstalledRows())
      EXPECT_TRUE(InstExists(file.installedPath)) << file.installedPath;
    EXPECT_EQ(SvcRead(host.installRoot + "norvane-endpoint"), "first");
  });
}

// A late failure takes back what the install wrote, and only that: a state folder with its
// vault and the quarantine folders it found stay.
TEST(Installer, ALateFailureRemovesOnlyWhatTheInstallWrote) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    struct Case {
      const char* name;
      bool startFails;
      bool earlierInstall;
    };
    for (const Case& c :
         {Case{"bad YAML, fresh host", false, false}, Case{"bad YAML, state kept", false, true},
          Case{"start fails, fresh host", true, false},
          Case{"start fails, state kept", true, true}}) {
      SCOPED_TRACE(c.name);
      InstallHost host(tmp + "/" + std::to_string(c.startFails) + std::to_string(c.earlierInstall),
                       "systemd");
      PutQuarantine(host);
      const std::string package = host.Package(InstallHost::FullPackage());
      if (c.earlierInstall) {
        ASSERT_EQ(InstallLib::Install(package, "", false, false), 0);
        ASSERT_EQ(VaultConfig::Instance().WriteConfig("{\"kept\":1}"), 0);
        InstallLib::RemoveInstallation(true);
      }
      SvcWrite(host.tmp + "/initial.yaml",
               c.startFails ? "fleet: alpha\n" : "fleet: [unbalanced\n  other: : :\n");
      if (!c.startFails) SvcWrite(host.services.root + "/active-on", "1");
      LogCapture log;
      const StatusCode status =
          InstallLib::Install(package, host.tmp + "/initial.yaml", true, false);
      EXPECT_NE(status, 0);
      if (c.startFails) {
        EXPECT_EQ(status, StatusCode::ExternalFailure);
        EXPECT_FALSE(
            InstExists(host.services.root + "/etc/systemd/system/NorvaneEndpoint.service"));
      } else {
        for (const InstallLib::InstallFile& file : InstalledRows())
          EXPECT_EQ(log.Count("Wrote installation file: " + file.installedPath), 1u);
      }
      for (const InstallLib::InstallFile& file : InstalledRows())
        EXPECT_FALSE(InstExists(file.installedPath)) << file.installedPath;
      for (const std::string& volume : host.volumes)
        EXPECT_EQ(SvcRead(volume + "/.nquarantine/held"), "quarantined");
      if (c.earlierInstall) {
        EXPECT_EQ(StoredConfigText(), "{\"kept\":1}");
      } else {
        EXPECT_FALSE(InstExists(host.vendorRoot));
      }
    }
  });
}

TEST(Installer, ReinstallKeepsTheStoredConfigurationAndValidArtifacts) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    InstallHost host(tmp, "none");
    const std::string package = host.Package(InstallHost::FullPackage());
    ASSERT_EQ(InstallLib::Install(package, "", false, false), 0);
    ASSERT_EQ(VaultConfig::Instance().WriteConfig("{\"mine\":true}"), 0);
    const std::string extra = host.installRoot + "state/artifacts/global-artifacts/downloaded-only";
    struct Case {
      bool valid;
      bool extraStays;
    };
    for (const Case& c : {Case{true, true}, Case{false, false}}) {
      SCOPED_TRACE(c.valid);
      SvcWrite(extra, "from the cloud");
      ASSERT_EQ(InstallLib::Install(package, "", false, c.valid), 0);
      EXPECT_EQ(InstExists(extra), c.extraStays);
      EXPECT_EQ(SvcRead(host.installRoot + "state/artifacts/global-artifacts/manifest.sig"),
                "content of manifest-linux.sig");
      EXPECT_EQ(StoredConfigText(), "{\"mine\":true}");
    }
  });
}

TEST(Installer, UninstallRemovesTheServiceTheFilesAndWithoutKeepStateTheStateAndQuarantine) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    struct Case {
      bool keepState;
    };
    for (const Case& c : {Case{true}, Case{false}}) {
      SCOPED_TRACE(c.keepState);
      InstallHost host(tmp + "/" + std::to_string(c.keepState), "systemd");
      SvcWrite(host.services.root + "/active-on", "1");
      ASSERT_EQ(InstallLib::Install(host.Package(InstallHost::FullPackage()), "", true, false), 0);
      ASSERT_EQ(VaultConfig::Instance().WriteConfig("{}"), 0);
      PutQuarantine(host);
      host.services.ClearCalls();
      EXPECT_EQ(InstallLib::Uninstall(c.keepState), 0);
      const std::vector<std::string> removal = {"systemctl daemon-reload",
                                                "systemctl disable NorvaneEndpoint",
                                                "systemctl stop NorvaneEndpoint"};
      EXPECT_EQ(host.services.Calls(), removal);
      EXPECT_FALSE(InstExists(host.services.root + "/etc/systemd/system/NorvaneEndpoint.service"));
      for (const InstallLib::InstallFile& file : InstalledRows())
        EXPECT_FALSE(InstExists(file.installedPath)) << file.installedPath;
      EXPECT_FALSE(InstExists(host.installRoot + "cache"));
      EXPECT_EQ(InstExists(host.installRoot + "state/vault/.seed"), c.keepState);
      EXPECT_EQ(InstExists(host.installRoot), c.keepState);
      EXPECT_EQ(InstExists(host.vendorRoot), c.keepState);
      for (const std::string& volume : host.volumes)
        EXPECT_EQ(InstExists(volume + "/.nquarantine"), c.keepState) << volume;
      EXPECT_TRUE(InstExists(host.volumes.front()));
    }
  });
}

TEST(Installer, AFileThatWillNotGoKeepsTheStateFolder) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    InstallHost host(tmp, "none");
    ASSERT_EQ(InstallLib::Install(host.Package(InstallHost::FullPackage()), "", false, false), 0);
    ASSERT_EQ(VaultConfig::Instance().WriteConfig("{}"), 0);
    // A folder in a file's place fails every removal pass.
    const std::string notice = host.installRoot + "NOTICE.txt";
    ASSERT_EQ(::unlink(notice.c_str()), 0);
    SvcMakeDirs(host.installRoot, {"NOTICE.txt/inside"});
    LogCapture log;
    EXPECT_EQ(InstallLib::Uninstall(false), 0);
    EXPECT_EQ(log.Count("Not all services were able to be removed"), 1u);
    EXPECT_EQ(log.Count("Removing [" + host.installRoot + "LICENSE.txt]"), 1u);
    EXPECT_EQ(log.Count("Removing [" + notice + "]"), 100u);
    EXPECT_TRUE(InstExists(host.installRoot + "state/vault/.seed"));
    EXPECT_FALSE(InstExists(host.installRoot + "cache"));

    // Nothing installed: one pass, nothing to remove.
    ::rmdir((notice + "/inside").c_str());
    ::rmdir(notice.c_str());
    InstallLib::RemoveInstallation(false);
    log.Clear();
    EXPECT_EQ(InstallLib::Uninstall(false), 0);
    EXPECT_EQ(log.Count("Removing ["), 0u);
    EXPECT_FALSE(InstExists(host.vendorRoot));
  });
}

}  // namespace

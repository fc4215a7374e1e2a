#include "ServiceManager.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "HostPaths.h"
#include "InstallPaths.h"
#include "support/FakeServiceHost.h"
#include "support/LogCapture.h"
#include "support/PrivateTmpfs.h"

namespace {

using Calls = std::vector<std::string>;

TEST(ServiceManager, DetectionLooksAtTheInitProgramAndTheToolsOfEachManager) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    struct Case {
      const char* manager;
      InstallLib::InitSystem expected;
    };
    for (const Case& c : {Case{"systemd", InstallLib::Systemd}, Case{"upstart", InstallLib::Upstart},
                          Case{"openrc", InstallLib::Openrc}, Case{"none", InstallLib::NoInitSystem}}) {
      SCOPED_TRACE(c.manager);
      FakeServiceHost host(tmp + "/" + c.manager, c.manager);
      EXPECT_EQ(Services::DetectServiceMethod(), c.expected);
    }
    // /sbin/init naming systemd; an init beside no initctl is never run.
    FakeServiceHost linked(tmp + "/linked", "none");
    ::symlink("/usr/lib/systemd/systemd", (linked.root + "/sbin/init").c_str());
    EXPECT_EQ(Services::DetectServiceMethod(), InstallLib::Systemd);
    FakeServiceHost telinit(tmp + "/telinit", "none");
    SvcWrite(telinit.root + "/sbin/init", "#!/bin/sh\ntouch '" + telinit.root + "/ran'\necho upstart\n", 0755);
    EXPECT_EQ(Services::DetectServiceMethod(), InstallLib::NoInitSystem);
    EXPECT_NE(::access((telinit.root + "/ran").c_str(), F_OK), 0);
  });
}

TEST(ServiceManager, EachManagerGetsItsOwnCommands) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    struct Case {
      const char* manager;
      Calls start;
      Calls remove;
      const char* definition;
    };
    const Case cases[] = {
        {"systemd",
         {"systemctl daemon-reload", "systemctl enable NorvaneEndpoint",
          "systemctl start NorvaneEndpoint", "systemctl is-active NorvaneEndpoint"},
         {"systemctl daemon-reload", "systemctl disable NorvaneEndpoint",
          "systemctl stop NorvaneEndpoint"},
         "/etc/systemd/system/NorvaneEndpoint.service"},
        {"upstart",
         {"initctl reload-configuration", "initctl start NorvaneEndpoint"},
         {"initctl reload-configuration", "initctl stop NorvaneEndpoint"},
         "/etc/init/NorvaneEndpoint.conf"},
        {"openrc",
         {"rc-update add NorvaneEndpoint", "rc-service NorvaneEndpoint start"},
         {"rc-update del NorvaneEndpoint", "rc-service NorvaneEndpoint stop"},
         "/etc/init.d/NorvaneEndpoint"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.manager);
      FakeServiceHost host(tmp + "/" + c.manager, c.manager);
      SvcWrite(host.root + "/active-on", "1");
      ASSERT_EQ(Services::StartServices(), 0);
      EXPECT_EQ(host.Calls(), c.start);
      host.ClearCalls();
      SvcWrite(host.root + c.definition, "old");
      bool reboot = true;
      ASSERT_EQ(Services::RemoveServices(reboot), 0);
      EXPECT_FALSE(reboot);
      EXPECT_EQ(host.Calls(), c.remove);
      EXPECT_NE(::access((host.root + c.definition).c_str(), F_OK), 0) << "definition removed";
      EXPECT_EQ(Services::RemoveServices(reboot), 0) << "nothing left to remove";
    }
    FakeServiceHost none(tmp + "/none", "none");
    bool reboot = true;
    EXPECT_EQ(Services::StartServices(), StatusCode::InvalidState);
    EXPECT_EQ(Services::RemoveServices(reboot), StatusCode::InvalidState);
    EXPECT_EQ(Services::StopService("NorvaneEndpoint"), StatusCode::InvalidState);
    EXPECT_TRUE(none.Calls().empty());
  });
}

TEST(ServiceManager, AListedServiceIsTheUnitNameAtALineStartFollowedByASpace) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    struct Case {
      const char* listing;
      bool exists;
    };
    const Case cases[] = {
        {"NorvaneEndpoint.service enabled enabled\n", true},
        {"a.service static\nNorvaneEndpoint.service disabled\n", true},
        {"NorvaneEndpoint.services enabled\n", false},
        {"NorvaneEndpoint.service\n", false},
        {"xNorvaneEndpoint.service enabled\n", false},
        {"", false},
    };
    FakeServiceHost host(tmp + "/systemd", "systemd");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.listing);
      SvcWrite(host.root + "/listing", c.listing);
      LogCapture logs({LogError});
      EXPECT_EQ(Services::ServiceExists("NorvaneEndpoint"), c.exists);
      EXPECT_EQ(Services::CheckServiceAbsent(), c.exists ? StatusCode::AlreadyExists : StatusCode::Success);
      EXPECT_EQ(logs.Count("Found existing service"), c.exists ? 2u : 0u);
    }
    // A listing that cannot be had counts as the service being there.
    SvcWrite(host.root + "/systemctl.exit", "1");
    EXPECT_TRUE(Services::ServiceExists("NorvaneEndpoint"));

    FakeServiceHost upstart(tmp + "/upstart", "upstart");
    SvcWrite(upstart.root + "/listing", "NorvaneEndpoint start/running, process 7\n");
    EXPECT_TRUE(Services::ServiceExists("NorvaneEndpoint"));
    EXPECT_FALSE(Services::ServiceExists("Norvane"));

    FakeServiceHost none(tmp + "/none", "none");
    LogCapture logs({LogError});
    EXPECT_EQ(Services::CheckServiceAbsent(), StatusCode::AlreadyExists);
    EXPECT_EQ(logs.Count("Service NorvaneEndpoint already exists"), 1u);
  });
}

TEST(ServiceManager, StartingWaitsForActivityAndFailsOnAFailingTool) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    struct Case {
      const char* manager;
      const char* activeOn;  // null: never active
      const char* failingTool;
      StatusCode expected;
      size_t activityChecks;
    };
    const Case cases[] = {
        {"systemd", "20", nullptr, StatusCode::Success, 20},
        {"systemd", nullptr, nullptr, StatusCode::ExternalFailure, 20},
        {"systemd", "1", "systemctl", StatusCode::ExternalFailure, 0},
        {"upstart", nullptr, "initctl", StatusCode::ExternalFailure, 0},
        {"openrc", nullptr, "rc-service", StatusCode::ExternalFailure, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.manager) + (c.activeOn ? c.activeOn : " never"));
      FakeServiceHost host(tmp + "/" + std::to_string(n++), c.manager);
      if (c.activeOn) SvcWrite(host.root + "/active-on", c.activeOn);
      if (c.failingTool) SvcWrite(host.root + "/" + c.failingTool + ".exit", "1");
      LogCapture logs({LogError});
      EXPECT_EQ(Services::StartAndWait("NorvaneEndpoint"), c.expected);
      size_t checks = 0;
      for (const std::string& call : host.Calls()) checks += call.find("is-active") != std::string::npos;
      EXPECT_EQ(checks, c.activityChecks);
      const bool timedOut = c.activityChecks == 20 && c.expected != StatusCode::Success;
      EXPECT_EQ(logs.Count("Service NorvaneEndpoint did not reach active state within timeout"),
                timedOut ? 1u : 0u);
    }
    // Stopping on OpenRC ignores a failing stop.
    FakeServiceHost openrc(tmp + "/stop", "openrc");
    SvcWrite(openrc.root + "/rc-service.exit", "1");
    EXPECT_EQ(Services::StopService("NorvaneEndpoint"), 0);
    EXPECT_EQ(openrc.Calls(), Calls{"rc-service NorvaneEndpoint stop"});
  });
}

TEST(ServiceManager, DefinitionFilesAreWrittenWholeWithTheirModes) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    InstallLib::SetInstallRoot("");
    const std::string unit =
        "[Unit]\nDescription=NorvaneEndpoint\n\n[Service]\n"
        "ExecStart=/opt/Norvane/Zivededi/norvane-endpoint run\nRestart=on-failure\n"
        "StartLimitInterval=600\nRestartSec=15\nStartLimitBurst=16\n\n[Install]\nWantedBy=";
    struct Case {
      const char* manager;
      const char* path;
      std::string text;
      mode_t mode;
      Calls calls;
    };
    const Case cases[] = {
        {"systemd", "/etc/systemd/system/NorvaneEndpoint.service", unit + "multi-user.target\n",
         0644, {"systemctl daemon-reload", "systemctl list-unit-files"}},
        {"upstart", "/etc/init/NorvaneEndpoint.conf",
         "description \"NorvaneEndpoint\"\nexec /opt/Norvane/Zivededi/norvane-endpoint run\n\n"
         "start on runlevel [2345]\npost-stop exec sleep 15\nrespawn\nrespawn limit 15 600",
         0644, {"initctl stop NorvaneEndpoint", "initctl list"}},
        {"openrc", "/etc/init.d/NorvaneEndpoint",
         "#!/sbin/openrc-run\nsupervisor=supervise-daemon\ndescription=\"Norvane Zivededi\"\n"
         "command=/opt/Norvane/Zivededi/norvane-endpoint\ncommand_args=run \n"
         "name=$(basename $command)\nhealthcheck_timer=15\nrespawn_max=15\nrespawn_period=600\n"
         "retry=120\n",
         0755,
         {"rc-update del NorvaneEndpoint", "rc-service NorvaneEndpoint stop",
          "rc-update add NorvaneEndpoint"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.manager);
      FakeServiceHost host(tmp + "/" + c.manager, c.manager);
      const std::string path = host.root + c.path;
      SvcWrite(path, "an older definition");
      LogCapture logs({LogInfo});
      ASSERT_EQ(Services::WriteServiceFiles(), 0);
      EXPECT_EQ(SvcRead(path), c.text);
      struct stat info {};
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, c.mode);
      EXPECT_EQ(host.Calls(), c.calls);
      EXPECT_EQ(logs.Count("Removed existing file [" + path + "]"), 1u);
    }

    FakeServiceHost systemd(tmp + "/again", "systemd");
    SvcWrite(systemd.root + "/lib/systemd/system/runlevel2.target", "");
    ASSERT_EQ(Services::WriteServiceFiles(), 0);
    EXPECT_EQ(SvcRead(systemd.root + "/etc/systemd/system/NorvaneEndpoint.service"),
              unit + "runlevel2.target\n");
    // A unit of that name that systemd still lists from elsewhere: nothing is written.
    SvcWrite(systemd.root + "/listing", "NorvaneEndpoint.service enabled\n");
    EXPECT_EQ(Services::WriteServiceFiles(), StatusCode::InvalidConfiguration);
    EXPECT_NE(::access((systemd.root + "/etc/systemd/system/NorvaneEndpoint.service").c_str(), F_OK), 0);

    FakeServiceHost none(tmp + "/none", "none");
    EXPECT_EQ(Services::WriteServiceFiles(), StatusCode::InvalidState);
  });
}

TEST(ServiceManager, AConfigurationFileIsNeverWrittenThroughWhatIsAtItsPath) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    const std::string target = tmp + "/target";
    SvcWrite(target, "kept");
    ASSERT_EQ(::symlink(target.c_str(), (tmp + "/link").c_str()), 0);
    struct Case {
      std::string path;
      std::string text;
      StatusCode expected;
    };
    const Case cases[] = {
        {tmp + "/link", "x", StatusCode::OpenFileFailed},
        {target, "x", StatusCode::OpenFileFailed},
        {tmp + "/missing/dir/file", "x", StatusCode::OpenFileFailed},
        {"", "x", StatusCode::InvalidParameter},
        {tmp + "/empty", "", StatusCode::InvalidParameter},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(Services::WriteConfigurationFile(c.path, c.text, 0644), c.expected) << c.path;
    }
    EXPECT_EQ(SvcRead(target), "kept");

    // A file system that is full: nothing half-written stays.
    SvcMakeDirs(tmp, {"small"});
    ASSERT_EQ(::mount("tmpfs", (tmp + "/small").c_str(), "tmpfs", 0, "size=8k"), 0);
    EXPECT_EQ(Services::WriteConfigurationFile(tmp + "/small/unit", std::string(64 * 1024, 'u'), 0644),
              StatusCode::FileWriteFailed);
    EXPECT_NE(::access((tmp + "/small/unit").c_str(), F_OK), 0);
  });
}

}  // namespace

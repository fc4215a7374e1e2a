#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Buffer.h"
#include "CompressLib.h"
#include "Condition.h"
#include "EndpointCore.h"
#include "EndpointDiagnostics.h"
#include "InitSystem.h"
#include "InstallChecks.h"
#include "InstallPaths.h"
#include "AgentGlobals.h"
#include "DocumentOutput.h"
#include "MetadataThread.h"
#include "support/LogCapture.h"
#include "ServiceCommandHandlers.h"
#include "ServiceComms.h"
#include "ServiceCommsFunctions.h"
#include "Top.h"
#include "Value.h"
#include "VaultConfig.h"
#include "VaultLib.h"
#include "support/FakePeer.h"

namespace {

class FakeInitSystem : public InitSystemHost {
 public:
  explicit FakeInitSystem(InstallLib::InitSystem kind) : kind_(kind) {}
  InstallLib::InitSystem Detect() override { return kind_; }
  StatusCode Run(const std::vector<std::string>& argv) override {
    std::string line;
    for (const std::string& word : argv) line += (line.empty() ? "" : " ") + word;
    runs.push_back(line);
    return StatusCode::ExternalFailure;
  }
  std::vector<std::string> runs;

 private:
  InstallLib::InitSystem kind_;
};

class CommandHandlers : public testing::Test {
 protected:
  void SetUp() override { InstallLib::SetInstallRoot(root_.Path()); }
  void TearDown() override {
    InitSystemHost::Replace(nullptr);
    StopEvent.Reset();
    UninstallStopRequested.store(0);
    VaultConfig::Instance().SetStore(nullptr);
    InstallLib::SetInstallRoot("");
  }
  std::shared_ptr<FakeInitSystem> UseInit(InstallLib::InitSystem kind) {
    auto fake = std::make_shared<FakeInitSystem>(kind);
    InitSystemHost::Replace(fake);
    return fake;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  TempDir root_;
};

TEST_F(CommandHandlers, TheDetectedServiceMethodIsLoggedByName) {
  const struct {
    InstallLib::InitSystem kind;
    const char* line;
  } cases[] = {{InstallLib::NoInitSystem, "Detected service method: invalid"},
               {InstallLib::Upstart, "Detected service method: upstart"},
               {InstallLib::Systemd, "Detected service method: systemd"},
               {InstallLib::Openrc, "Detected service method: openrc"}};
  for (const auto& c : cases) {
    UseInit(c.kind);
    LogCapture logs({LogTrace});
    EXPECT_EQ(Services::DetectServiceMethod(), c.kind);
    EXPECT_EQ(logs.Count("Detected service method: "), 1u) << c.line;
    EXPECT_EQ(logs.Count(c.line), 1u) << c.line;
    EXPECT_EQ(logs.Count("Install method unknown"), c.kind == InstallLib::NoInitSystem ? 1u : 0u);
  }
}

TEST_F(CommandHandlers, HealthCheckWantsVersionOne) {
  const struct {
    std::string request;
    StatusCode expected;
  } cases[] = {
      {std::string("\x01\0\0\0", 4), StatusCode::Success},
      {"\x01", StatusCode::Success},                              // padded
      {std::string("\x01\0\0\0\x07", 5), StatusCode::Success},    // cut
      {"", StatusCode::InvalidVersion},
      {std::string("\x02\0\0\0", 4), StatusCode::InvalidVersion},
      {std::string("\0\0\0\x01", 4), StatusCode::InvalidVersion},  // big-endian 1
      {std::string(5000, 'x'), StatusCode::InvalidVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.request.substr(0, 8)));
    std::string reply = "stale";
    EXPECT_EQ(ServiceCommsFunctions::HandleHealthCheck(c.request, reply), c.expected);
    EXPECT_EQ(reply, "");
  }
}

TEST_F(CommandHandlers, StopUnderEachInitSystem) {
  const struct {
    const char* what;
    InstallLib::InitSystem init;
    std::string request;
    StatusCode expected;
    bool stops;
    bool uninstall;
  } cases[] = {
      {"stop", InstallLib::Systemd, R"({"uninstall":false})", StatusCode::Success, true, false},
      {"uninstall", InstallLib::Systemd, R"({"uninstall":true})", StatusCode::Success, true, true},
      {"no member", InstallLib::Systemd, "{}", StatusCode::NotFound, false, false},
      {"not a Bool", InstallLib::NoInitSystem, R"({"uninstall":1})", StatusCode::InvalidValue,
       false, false},
      {"not JSON", InstallLib::Systemd, "stop!", StatusCode::InvalidValue, false, false},
      {"OpenRC stop", InstallLib::Openrc, R"({"uninstall":false})", StatusCode::Success, false,
       false},
      {"OpenRC uninstall", InstallLib::Openrc, R"({"uninstall":true})", StatusCode::Success,
       false, true},
      {"OpenRC, not JSON", InstallLib::Openrc, "stop!", StatusCode::Success, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UseInit(c.init);
    StopEvent.Reset();
    UninstallStopRequested.store(0);
    std::string reply;
    const StatusCode status = ServiceCommsFunctions::HandleStop(c.request, reply);
    if (c.expected == StatusCode::Success) {
      EXPECT_EQ(status, 0);
    } else {
      EXPECT_NE(status, 0);
    }
    if (c.expected == StatusCode::NotFound) {
      EXPECT_EQ(status, c.expected);
    }
    EXPECT_EQ(StopEvent.IsStopped(), c.stops);
    EXPECT_EQ(UninstallStopRequested.load() != 0, c.uninstall);
  }
}

TEST_F(CommandHandlers, OpenRcStopsTheServiceThroughOpenRc) {
  auto openrc = UseInit(InstallLib::Openrc);
  // No service listens: OpenRC is asked all the same, and its failing exit is not ours.
  EXPECT_EQ(ServiceCommsFunctions::SendStop(false), 0);
  EXPECT_EQ(openrc->runs, std::vector<std::string>{"/sbin/rc-service NorvaneEndpoint stop"});

  openrc->runs.clear();
  EXPECT_EQ(Openrc::SetServiceEnabled("NorvaneEndpoint", false), 0);
  EXPECT_EQ(openrc->runs, (std::vector<std::string>{"/sbin/rc-update del NorvaneEndpoint",
                                                    "/sbin/rc-service NorvaneEndpoint stop"}));

  // An uninstall still asks the service itself.
  openrc->runs.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(ServiceCommsFunctions::SendStop(true), StatusCode::Denied);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(openrc->runs.empty());
}

TEST_F(CommandHandlers, WriteMetricsReplacesTheFileWholeOrLeavesIt) {
  const std::string path = root_ / "metrics.json";
  std::ofstream(path) << "old";
  EXPECT_EQ(ServiceCommsFunctions::WriteMetrics([](Value::Map&) {}, path), StatusCode::NotFound);
  EXPECT_EQ(ReadFile(path), "old");

  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(ServiceCommsFunctions::WriteMetrics(
                [](Value::Map& m) { m.SetAtPath("Zivededi.metrics.threads", true, uint64_t{3}); },
                path),
            0);
  EXPECT_EQ(ReadFile(path), R"({"Zivededi":{"metrics":{"threads":3}}})");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);

  // The whole metrics document, in the form the top command reads.
  InstallLib::GetCacheDirectory();
  std::string reply;
  ASSERT_EQ(ServiceCommsFunctions::HandleWriteMetrics("", reply), 0);
  Value::Map document;
  ASSERT_EQ(document.ParseJson(ReadFile(ServiceComms::GetMetricsFilePath()), false), 0);
  std::string action;
  EXPECT_EQ(document.GetAtPath("event.action", action), 0);
  EXPECT_EQ(action, "endpoint_metrics");
  uint64_t uptime = 0;
  EXPECT_EQ(document.GetAtPath("Zivededi.metrics.uptime.system", uptime), 0);
  EXPECT_GT(uptime, 0u);
  Value::Map metrics;
  ASSERT_EQ(document.GetAtPath("Zivededi.metrics", metrics), 0);
  size_t disks = 0;
  EXPECT_EQ(metrics.GetVectorSize("disks", disks), 0);
  EXPECT_GT(disks, 0u);
  uint64_t overall = 99;
  EXPECT_EQ(metrics.GetAtPath("documents_volume.overall.sent_count", overall), 0);
}

// Keeps how many documents reach the output.
class CountedOutputOfHandlers : public Comms::DocumentOutput {
 public:
  StatusCode Enqueue(Value::Map&, std::string& id) override {
    id = std::to_string(++count);
    return StatusCode::Success;
  }
  int count = 0;
};

TEST_F(CommandHandlers, SendMetadataAsksTheMetadataThreadForASend) {
  auto output = std::make_shared<CountedOutputOfHandlers>();
  Comms::SetDocumentOutput(output);
  AppliedPolicyState applied;
  applied.responseStatus = "success";
  AppliedPolicyState::Set(applied);
  MetadataThread::ResetEvent();
  MetadataThread::Schedule schedule;
  MetadataThread::Pass(schedule, 0);
  const int before = output->count;

  std::string reply;
  EXPECT_EQ(ServiceCommsFunctions::HandleSendMetadata("", reply), 0);
  EXPECT_TRUE(reply.empty());
  MetadataThread::Pass(schedule, 0);
  // The metadata and the metrics document.
  EXPECT_EQ(output->count - before, 2);
  Comms::SetDocumentOutput(nullptr);
  AppliedPolicyState::Set(AppliedPolicyState());
}

TEST_F(CommandHandlers, DiagnosticsArchiveIsOwnerOnlyAndReplacesOlderOnes) {
  ASSERT_EQ(VaultConfig::Instance().WriteConfig(R"({"output":{"password":"hunter2"}})"), 0);
  const std::string cache = InstallLib::GetCacheDirectory();
  const std::string older = cache + "endpoint-diagnostics-abc123.zip";
  std::ofstream(older) << "old";
  std::ofstream(cache + "keep.zip") << "other";

  std::string path;
  std::string reply;
  testing::internal::CaptureStdout();
  ASSERT_EQ(ServiceCommsFunctions::HandleDiagnostics(std::string(1, '\0'), reply), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  path = reply;
  EXPECT_EQ(printed, "Diagnostics archive file written to " + path + "\n");
  EXPECT_EQ(path.rfind(cache + "endpoint-diagnostics-", 0), 0u) << path;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(::access(older.c_str(), F_OK), 0);
  EXPECT_EQ(::access((cache + "keep.zip").c_str(), F_OK), 0);

  CompressLib::BufferList entries;
  ASSERT_EQ(CompressLib::ZipExtractFromFile(path, "norvane-endpoint.yaml", entries), 0);
  ASSERT_FALSE(entries.empty());
  const Buffer& config = *entries.front();
  const std::string text(reinterpret_cast<const char*>(config.GetData()), config.GetSize());
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("<REDACTED>"), std::string::npos);
}

TEST_F(CommandHandlers, FoldersAreTightenedOrRefused) {
  const struct {
    const char* what;
    const char* folder;
    mode_t mode;
    uid_t owner;
    StatusCode expected;
    mode_t after;
  } cases[] = {
      {"loose state folder of root", "state", 0777, 0, StatusCode::Success, 0755},
      {"group-writable cache of root", "cache", 0770, 0, StatusCode::Success, 0750},
      {"loose vault of root", "state/vault", 0733, 0, StatusCode::Success, 0711},
      {"cache of another user", "cache", 0700, 65534, StatusCode::NotPermitted, 0700},
      {"vault of another user", "state/vault", 0700, 65534, StatusCode::NotPermitted, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    InstallLib::SetInstallRoot(root.Path());
    const std::string folder = root / c.folder;
    InstallLib::GetStateDirectory();
    InstallLib::GetCacheDirectory();
    ::mkdir(folder.c_str(), 0700);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
    EXPECT_EQ(InstallChecks::SecureFolders(), c.expected);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.after);
    ::chown(folder.c_str(), 0, 0);
  }
}

TEST_F(CommandHandlers, AMissingInstallFolderSaysHowToGetOne) {
  InstallLib::SetInstallRoot(root_ / "Norvane/Zivededi");
  LogCapture log({LogError});
  EXPECT_EQ(InstallChecks::SecureFolders(), StatusCode::NotFound);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Unable to check folder " + (root_ / "Norvane/")), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("Install the service first"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("make run"), std::string::npos) << lines[0];
  EXPECT_FALSE(std::filesystem::exists(root_ / "Norvane")) << "a refused start makes nothing";
}

// The install path runs through "opt"; "elsewhere" is a folder another user could point it at.
TEST_F(CommandHandlers, InstallPathsOthersCouldSwapAreRefusedUntouched) {
  enum class Install { Folder, LinkToElsewhere, StateLinkToElsewhere };
  const struct {
    const char* what;
    mode_t optMode;
    Install install;
    uid_t installOwner;
    StatusCode expected;
  } cases[] = {
      {"link swapped in under a world-writable parent", 0777, Install::LinkToElsewhere, 0,
       StatusCode::NotPermitted},
      {"root's folder under a world-writable parent", 0777, Install::Folder, 0, StatusCode::NotPermitted},
      {"root's folder under a group-writable parent", 0775, Install::Folder, 0, StatusCode::NotPermitted},
      {"link under a private parent", 0755, Install::LinkToElsewhere, 0, StatusCode::InvalidFile},
      {"link under a sticky world-writable parent", 01777, Install::LinkToElsewhere, 0,
       StatusCode::InvalidFile},
      {"another user's folder under a sticky parent", 01777, Install::Folder, 65534, StatusCode::NotPermitted},
      {"state folder linked elsewhere", 0755, Install::StateLinkToElsewhere, 0, StatusCode::InvalidFile},
      {"root's folder under a sticky world-writable parent", 01777, Install::Folder, 0, StatusCode::Success},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const std::string opt = root / "opt";
    const std::string install = opt + "/Zivededi";
    const std::string elsewhere = root / "elsewhere";
    ASSERT_EQ(::mkdir(opt.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 01777), 0);
    if (c.install == Install::LinkToElsewhere) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), install.c_str()), 0);
    } else {
      ASSERT_EQ(::mkdir(install.c_str(), 0755), 0);
      ASSERT_EQ(::chown(install.c_str(), c.installOwner, c.installOwner), 0);
    }
    if (c.install == Install::StateLinkToElsewhere) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), (install + "/state").c_str()), 0);
    }
    ASSERT_EQ(::chmod(opt.c_str(), c.optMode), 0);
    InstallLib::SetInstallRoot(install);

    EXPECT_EQ(InstallChecks::SecureFolders(), c.expected);
    struct stat info {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 01777u) << "the link's target is never changed";
    EXPECT_EQ(::access((elsewhere + "/state").c_str(), F_OK), -1);
    EXPECT_EQ(::access((elsewhere + "/cache").c_str(), F_OK), -1);
    ASSERT_EQ(::stat(opt.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.optMode) << "a parent is never changed";
    const bool made = ::lstat((install + "/cache").c_str(), &info) == 0;
    EXPECT_EQ(made, c.expected == StatusCode::Success) << "a refused start makes nothing";
    if (made) {
      EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
  }
}

TEST_F(CommandHandlers, AVaultFileNotRootsAloneIsRefusedAndLeftAlone) {
  ASSERT_EQ(VaultConfig::Instance().WriteConfig(R"({"revision":7})"), 0);
  std::shared_ptr<VaultLib> vault;
  ASSERT_EQ(VaultLib::OpenAt(InstallLib::StateDirectoryPath() + "vault", vault), 0);
  std::string file;
  ASSERT_EQ(vault->KeyFilePath("config", file), 0);
  const std::string stored = ReadFile(file);
  const struct {
    const char* what;
    mode_t mode;
    uid_t owner;
  } cases[] = {{"readable by all", 0644, 0}, {"another owner", 0600, 65534}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
    std::string text, time;
    EXPECT_EQ(VaultConfig::Instance().ReadConfig(text, time), StatusCode::NotPermitted);
    testing::internal::CaptureStdout();
    EXPECT_NE(ServiceCommsFunctions::InspectConfig(), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("revision"), std::string::npos);
    EXPECT_EQ(ReadFile(file), stored);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.mode);
    ::chown(file.c_str(), 0, 0);
  }
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  std::string text, time;
  EXPECT_EQ(VaultConfig::Instance().ReadConfig(text, time), 0);
  EXPECT_EQ(text, R"({"revision":7})");
}

TEST_F(CommandHandlers, LookingCommandsWithoutAnInstallChangeNothing) {
  const std::string missing = root_ / "nowhere";
  InstallLib::SetInstallRoot(missing);
  const std::string named = "Zivededi is not installed in " + missing + "/\n";
  const struct {
    const char* what;
    std::function<StatusCode()> call;
  } cases[] = {
      {"status", [] { return ServiceCommsFunctions::GetStatus(Options::Human, ""); }},
      {"inspect", [] { return ServiceCommsFunctions::InspectConfig(); }},
      {"diagnostics", [] { return ServiceCommsFunctions::CreateDiagnostics(); }},
      {"stop", [] { return ServiceCommsFunctions::SendStop(false); }},
      {"top", [] { return Top::Run(0, 1, false, false, false); }},
  };
  UseInit(InstallLib::Systemd);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    EXPECT_NE(c.call(), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(named), std::string::npos) << printed;
    EXPECT_NE(::access(missing.c_str(), F_OK), 0);
  }
}

}  // namespace

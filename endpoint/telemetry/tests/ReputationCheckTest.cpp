#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CloudTestPeer.h"

namespace {

const char* const kCheckAlert =
    R"({"process":{"name":"evil","executable":"/tmp/evil"},"user":{"name":"root"},)"
    R"("Events":[{"process":{"executable":"/a"},"user":{"name":"u"}},"text",)"
    R"({"user":{"name":"v","id":"7"}}]})";

Value::Map CheckAlertDocument() {
  Value::Map alert;
  EXPECT_EQ(alert.ParseJson(kCheckAlert, false), StatusCode::Success);
  return alert;
}

size_t FilesNamed(const std::string& folder, const std::string& suffix) {
  size_t count = 0;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(),
                                                     suffix) == 0)
      ++count;
  }
  closedir(dir);
  return count;
}

std::shared_ptr<const Buffer> TestPatternContent() {
  return std::make_shared<Buffer>(std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR"));
}

class ReputationCheckTest : public ::testing::Test {
 protected:
  ReputationCheckTest() {
    FillCloudSettings(settings, peer);
    settings.sampleCollection = true;
    settings.productionSampleBytesPerHour = 1000;
    settings.diagnosticSampleBytesPerHour = 1000;
    settings.maxSampleSizeBytes = 4096;
    peer.SetReply(200, R"({"conclusion":"block"})");
  }
  void Apply() {
    cloud = std::make_unique<CloudServices>(peer.Environment());
    cloud->Configure(&settings);
  }
  size_t Requests() { return peer.server->Seen().size(); }
  std::string SampleFolder() { return cloud->SampleDirectory(); }

  CloudTestPeer peer;
  PolicyCloudServices settings;
  std::unique_ptr<CloudServices> cloud;
};

TEST_F(ReputationCheckTest, GatesDecideWhetherTheServiceIsAsked) {
  struct Case {
    const char* name;
    bool cloudOn;
    bool telemetryOn;
    std::vector<std::string> disabled;
    int32_t source;
    bool synchronous;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"all on, rule waits", true, true, {}, AlertSourceRules, true, true},
      {"all on, behaviour later", true, true, {}, AlertSourceBehavior, false, true},
      {"cloud off, rule", false, true, {}, AlertSourceRules, true, false},
      {"cloud off, behaviour", false, true, {}, AlertSourceBehavior, false, false},
      {"telemetry off, rule waits", true, false, {}, AlertSourceRules, true, true},
      {"telemetry off, rule later", true, false, {}, AlertSourceRules, false, false},
      {"telemetry off, behaviour waits", true, false, {}, AlertSourceBehavior, true, false},
      {"source disabled", true, true, {"ransomware"}, AlertSourceRansomware, false, false},
      {"other source disabled", true, true, {"ransomware"}, AlertSourceBehavior, false, true},
      {"disabled names compare exactly", true, true, {"Ransomware", "ransom"},
       AlertSourceRansomware, false, true},
  };
  for (const Case& c : cases) {
    settings.cloud = c.cloudOn;
    settings.telemetry = c.telemetryOn;
    settings.disabledAlertSources = c.disabled;
    Apply();
    const size_t before = Requests();
    const int32_t verdict =
        cloud->CheckAlert(c.source, "r1", CheckAlertDocument(), false, {}, c.synchronous);
    if (!c.synchronous) {
      EXPECT_EQ(verdict, 0) << c.name;
      EXPECT_EQ(cloud->QueuedLookups(), c.asked ? 1u : 0u) << c.name;
      while (cloud->ProcessOnePass()) {
      }
    } else {
      EXPECT_EQ(verdict, c.asked ? VerdictBlock : VerdictNone) << c.name;
    }
    EXPECT_EQ(Requests(), before + (c.asked ? 1 : 0)) << c.name;
  }
}

TEST_F(ReputationCheckTest, DiagnosticChecksStopAtOneHundredAnHour) {
  peer.SetReply(404, "");
  Apply();
  for (int i = 0; i < 100; ++i) cloud->CheckAlert(AlertSourceRules, "r1", CheckAlertDocument(), true, {}, true);
  EXPECT_EQ(Requests(), 100u);
  cloud->CheckAlert(AlertSourceRules, "r1", CheckAlertDocument(), true, {}, true);
  EXPECT_EQ(Requests(), 100u);
  cloud->CheckAlert(AlertSourceRules, "r1", CheckAlertDocument(), false, {}, true);
  EXPECT_EQ(Requests(), 101u);
  peer.now += 3600 * 1000;
  cloud->CheckAlert(AlertSourceRules, "r1", CheckAlertDocument(), true, {}, true);
  EXPECT_EQ(Requests(), 101u);
  peer.now += 1;
  cloud->CheckAlert(AlertSourceRules, "r1", CheckAlertDocument(), true, {}, true);
  EXPECT_EQ(Requests(), 102u);
}

TEST_F(ReputationCheckTest, StrippedFieldsLeaveTopLevelAndEveryEventMap) {
  settings.strippedFields = {"process.executable", "user.name", "no.such.field"};
  Apply();
  const Value::Map alert = CheckAlertDocument();
  ReputationRequest request;
  cloud->BuildRequest(request, AlertSourceBehavior, "", alert, false);
  Value::Map expected;
  ASSERT_EQ(expected.ParseJson(R"({"process":{"name":"evil"},"user":{},)"
                               R"("Events":[{"process":{},"user":{}},"text",{"user":{"id":"7"}}]})",
                               false),
            StatusCode::Success);
  EXPECT_EQ(request.document.ToJson(), expected.ToJson());
  EXPECT_EQ(alert.ToJson(), CheckAlertDocument().ToJson());
  EXPECT_EQ(request.source, AlertSourceBehavior);
  EXPECT_TRUE(request.collect.empty());
}

TEST_F(ReputationCheckTest, QueueHoldsOneHundredAndAFullOneStagesNothing) {
  Apply();
  const std::vector<SampleSource> sources = {{"file.path", "/nowhere", TestPatternContent()}};
  for (int i = 0; i < 100; ++i) {
    cloud->CheckAlert(AlertSourceBehavior, "", CheckAlertDocument(), false, sources, false);
  }
  EXPECT_EQ(cloud->QueuedLookups(), 100u);
  EXPECT_EQ(FilesNamed(SampleFolder(), "_samplex.bin"), 100u);
  EXPECT_EQ(cloud->CheckAlert(AlertSourceBehavior, "", CheckAlertDocument(), false, sources, false), 0);
  EXPECT_EQ(cloud->QueuedLookups(), 100u);
  EXPECT_EQ(FilesNamed(SampleFolder(), "_samplex.bin"), 100u);
  // One request per pass; each removes its staged copy.
  EXPECT_TRUE(cloud->ProcessOnePass());
  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(cloud->QueuedLookups(), 99u);
  EXPECT_EQ(FilesNamed(SampleFolder(), "_samplex.bin"), 99u);
  cloud->StopWorkers();
  EXPECT_EQ(cloud->QueuedLookups(), 0u);
  struct stat info{};
  EXPECT_NE(stat(SampleFolder().c_str(), &info), 0);
}

TEST_F(ReputationCheckTest, OnlyExecutableRegularFilesAreStaged) {
  Apply();
  const std::string script = peer.dir.Put("script.sh", "#!/bin/sh\necho hi\n");
  const std::string pattern = peer.dir.Put("eicar.com", "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR");
  const std::string large = peer.dir.Put("large.com", "X5O!" + std::string(5000, 'x'));
  const std::string fifo = peer.dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = peer.dir / "link";
  ASSERT_EQ(symlink(pattern.c_str(), link.c_str()), 0);
  struct Case {
    SampleSource source;
    bool staged;
  };
  const std::vector<Case> cases = {
      {{"f", pattern, nullptr}, true},
      {{"f", script, nullptr}, false},
      {{"f", large, nullptr}, false},
      {{"f", fifo, nullptr}, false},
      {{"f", link, nullptr}, false},
      {{"f", peer.dir.Path(), nullptr}, false},
      {{"f", "/no/such/file", nullptr}, false},
      {{"f", "", TestPatternContent()}, true},
      {{"f", "", std::make_shared<Buffer>(std::string("plain text"))}, false},
      {{"f", "", std::make_shared<Buffer>()}, false},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    cloud->CheckAlert(AlertSourceBehavior, "", CheckAlertDocument(), false, {c.source}, false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.source.path;
    EXPECT_EQ(FilesNamed(SampleFolder(), "_samplex.bin"), c.staged ? 1u : 0u) << c.source.path;
    if (c.staged) {
      // The copy is scrambled: never the file's own bytes.
      DIR* dir = opendir(SampleFolder().c_str());
      ASSERT_NE(dir, nullptr);
      std::string staged;
      while (const dirent* entry = readdir(dir)) {
        if (std::string(entry->d_name).find("samplex.bin") != std::string::npos)
          staged = ReadWhole(SampleFolder() + "/" + entry->d_name);
      }
      closedir(dir);
      EXPECT_EQ(staged.size(), 33u);
      EXPECT_NE(staged.substr(0, 4), "X5O!");
    }
    while (cloud->ProcessOnePass()) {
    }
    EXPECT_EQ(FilesNamed(SampleFolder(), "_samplex.bin"), 0u);
  }
}

TEST_F(ReputationCheckTest, CanCollectNeedsSamplesCollectionAndAllowance) {
  struct Case {
    const char* name;
    bool collection;
    uint64_t production;
    bool diagnostic;
    bool wanted;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"wanted and allowed", true, 1000, false, true, true},
      {"nothing wanted", true, 1000, false, false, false},
      {"collection off", false, 1000, false, true, false},
      {"no production allowance", true, 0, false, true, false},
      {"diagnostic allowance is its own", true, 0, true, true, true},
  };
  for (const Case& c : cases) {
    settings.sampleCollection = c.collection;
    settings.productionSampleBytesPerHour = c.production;
    Apply();
    ReputationRequest request;
    cloud->BuildRequest(request, AlertSourceBehavior, "", CheckAlertDocument(), c.diagnostic);
    if (c.wanted) {
      SampleRequest wanted;
      wanted.alertField = "file.path";
      wanted.uploadUrl = "https://up";
      request.collect.push_back(wanted);
    }
    EXPECT_EQ(cloud->CanCollect(request), c.allowed) << c.name;
  }
}

TEST_F(ReputationCheckTest, SubmitAlertNeedsSampleCollectionAndTheKindsAllowance) {
  struct Case {
    const char* name;
    bool collection;
    uint64_t production;
    uint64_t diagnostic;
    bool diagnosticAlert;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"production", true, 1000, 0, false, true},
      {"collection off", false, 1000, 1000, false, false},
      {"no production bytes", true, 0, 1000, false, false},
      {"diagnostic bytes", true, 0, 1000, true, true},
      {"no diagnostic bytes", true, 1000, 0, true, false},
  };
  for (const Case& c : cases) {
    settings.sampleCollection = c.collection;
    settings.productionSampleBytesPerHour = c.production;
    settings.diagnosticSampleBytesPerHour = c.diagnostic;
    Apply();
    cloud->SubmitAlert(AlertSourceMemorySignature, CheckAlertDocument(), c.diagnosticAlert, {});
    EXPECT_EQ(cloud->QueuedLookups(), c.queued ? 1u : 0u) << c.name;
  }
}

TEST_F(ReputationCheckTest, WorkerLooksUpQueuedChecksAndEndsAtStop) {
  Apply();
  ASSERT_EQ(cloud->StartWorkers(), StatusCode::Success);
  for (int i = 0; i < 3; ++i) {
    cloud->CheckAlert(AlertSourceBehavior, "", CheckAlertDocument(), false,
                      {{"f", "", TestPatternContent()}}, false);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Requests() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Requests(), 3u);
  const auto stopping = std::chrono::steady_clock::now();
  cloud->StopWorkers();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
  EXPECT_EQ(cloud->QueuedLookups(), 0u);
  EXPECT_EQ(FilesNamed(SampleFolder(), "_samplex.bin"), 0u);
}

TEST_F(ReputationCheckTest, TempPathsAreDistinctWithinOneMillisecond) {
  Apply();
  std::string first, second;
  ASSERT_EQ(cloud->MakeTempPath("sample.bin", first), StatusCode::Success);
  ASSERT_EQ(cloud->MakeTempPath("sample.bin", second), StatusCode::Success);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind(SampleFolder() + "/" + std::to_string(peer.now.load()) + "_", 0), 0u);
  struct stat info{};
  ASSERT_EQ(stat(SampleFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

}  // namespace

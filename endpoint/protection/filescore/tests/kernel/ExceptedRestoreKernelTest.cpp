// Restoring excepted files on the real quarantine manager, on a volume of the test's own in a
// forked child's private mount namespace; no real volume or quarantine folder is looked at.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "FileScoreComponent.h"
#include "FileScoreRestore.h"
#include "PolicyFileScore.h"
#include "PosixQuarantineManager.h"
#include "QuarantineManager.h"
#include "QuarantineMetadata.h"
#include "ScoringFixture.h"
#include "kernel/PrivateVolumeRun.h"
#include "support/QuarantineAlerts.h"

namespace {

std::string ReadRestoredFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool WriteRestoreSubject(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out.flush());
}

class ExceptedRestoreVolume : public ScoringFixture,
                              public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ScoringFixture::SetUp();
  }

  // Queues the file's alert with the manager and waits until it was sent after the quarantine.
  void QuarantineFile(const std::string& path, const std::string& eventId, size_t sentBefore) {
    auto alert = MakeQuarantineAlert(path, "stale");
    alert->SetAtPath("event.id", true, eventId);
    const FileIdentity identity = IdentityOfPath(path);
    {
      ReadLocked locked(FileScore::ManagerLock());
      ASSERT_NE(QuarantineManager::Published(), nullptr);
      ASSERT_EQ(QuarantineManager::Published()->QueueAlert(alert, identity.device, identity.inode),
                0);
    }
    const auto sent = WaitForQuarantineAlerts(*output_.output, sentBefore + 1);
    ASSERT_EQ(sent.size(), sentBefore + 1);
    EXPECT_TRUE(OutcomeOfAlert(*sent.back()).result) << sent.back()->ToJson();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " is in quarantine";
  }

  static std::vector<std::string> QuarantinedPaths() {
    std::vector<std::shared_ptr<QuarantineRecord>> records;
    ReadLocked locked(FileScore::ManagerLock());
    QuarantineManager& manager = *QuarantineManager::Published();
    ScopedLock held(manager.Lock());
    EXPECT_EQ(PosixQuarantineManager::LoadVolumeQuarantine(manager.Finder(), records), 0);
    std::vector<std::string> paths;
    for (const auto& record : records) paths.push_back(QuarantineMetadata::GetAlertFilePath(*record));
    return paths;
  }

  // Two files quarantined on the volume, then one on the user list and one on the global list.
  void QuarantineBothAndExceptThem(const std::string& volume) {
    userExcepted_ = volume + "/user-excepted";
    globalExcepted_ = volume + "/global-excepted";
    ASSERT_TRUE(WriteRestoreSubject(userExcepted_, userContent_));
    ASSERT_TRUE(WriteRestoreSubject(globalExcepted_, "global excepted content"));
    ASSERT_NO_FATAL_FAILURE(QuarantineFile(userExcepted_, "alert-user", 0));
    ASSERT_NO_FATAL_FAILURE(QuarantineFile(globalExcepted_, "alert-global", 1));
    ASSERT_EQ(QuarantinedPaths().size(), 2u);
    auto user = std::make_shared<Value::Map>(Json(PathList({userExcepted_})));
    auto global = std::make_shared<Value::Map>(Json(PathList({globalExcepted_})));
    ASSERT_EQ(Exceptionlist::Global().Set(user, global), 0);
  }

  // Only the user-listed file is back, and the one event sent for it says so.
  std::shared_ptr<Value::Map> ExpectOnlyTheUserListedFileRestored() {
    EXPECT_EQ(ReadRestoredFile(userExcepted_), userContent_);
    EXPECT_NE(access(globalExcepted_.c_str(), F_OK), 0) << "a global match stays in quarantine";
    EXPECT_EQ(QuarantinedPaths(), std::vector<std::string>{globalExcepted_});
    const auto sent = WaitForQuarantineAlerts(*output_.output, 3);
    EXPECT_EQ(sent.size(), 3u);
    if (sent.size() != 3u) return std::make_shared<Value::Map>();
    const Value::Map& event = *sent.back();
    std::string action;
    std::string outcome;
    std::string correlation;
    std::string path;
    event.GetAtPath("event.action", action);
    event.GetAtPath("event.outcome", outcome);
    event.GetAtPath("event.Ext.correlation.id", correlation);
    event.GetAtPath("file.Ext.original.path", path);
    EXPECT_EQ(action, "endpoint_unquarantine");
    EXPECT_EQ(outcome, "success");
    EXPECT_EQ(correlation, "alert-user");
    EXPECT_EQ(path, userExcepted_);
    return sent.back();
  }

  // The manager made and published for the body on a volume of the parameter's type.
  void RunWithManager(const std::function<void(const std::string& volume)>& body) {
    const std::string type = GetParam();
    RunOnPrivateVolume(type, [&](const std::string& volume) {
      QuarantineHost host;
      host.SetMounts({{volume, type}});
      ASSERT_EQ(QuarantineManager::Create(), 0);
      struct DestroyManager {
        ~DestroyManager() { QuarantineManager::Destroy(); }
      } destroyManager;
      body(volume);
    });
  }

  std::string userExcepted_;
  std::string globalExcepted_;
  const std::string userContent_ = "user excepted content " + std::string(5000, 'u');
};

TEST_P(ExceptedRestoreVolume, TheUserListRestoresItsFileAndTheGlobalListKeepsItsOwn) {
  RunWithManager([&](const std::string& volume) {
    ASSERT_NO_FATAL_FAILURE(QuarantineBothAndExceptThem(volume));
    FileScore::RestoreExceptedFiles();
    ExpectOnlyTheUserListedFileRestored();
    FileScore::RestoreExceptedFiles();
    EXPECT_EQ(output_.output->Documents().size(), 3u) << "nothing left to restore";
  });
}

// The event's hashes follow the switches the applied policy replaces, not its own.
TEST_P(ExceptedRestoreVolume, APolicyApplyRestoresWithTheHashSwitchesItReplaces) {
  RunWithManager([&](const std::string& volume) {
    FileScore::SetHashSettings(FileScore::HashSettings{false, true});
    ASSERT_NO_FATAL_FAILURE(QuarantineBothAndExceptThem(volume));
    PolicyFileScore section;
    section.alertSha1 = false;
    Value::Map response;
    ASSERT_EQ(FileScore::Configure(&section, ArtifactMap{}, response), 0);
    const auto event = ExpectOnlyTheUserListedFileRestored();
    std::string sha1;
    event->GetAtPath("file.hash.sha1", sha1);
    EXPECT_EQ(sha1.size(), 40u) << event->ToJson();
    EXPECT_FALSE(FileScore::GetHashSettings().withSha1) << "the policy's switch holds afterwards";
  });
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ExceptedRestoreVolume, ::testing::Values("tmpfs", "ext4"),
                         [](const ::testing::TestParamInfo<const char*>& fileSystem) {
                           return std::string(fileSystem.param);
                         });

}  // namespace

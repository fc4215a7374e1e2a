// Restoring excepted files on the real quarantine manager, on a volume of the test's own in a
// forked child's private mount namespace; no real volume or quarantine folder is looked at.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "FileScoreRestore.h"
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
};

TEST_P(ExceptedRestoreVolume, TheUserListRestoresItsFileAndTheGlobalListKeepsItsOwn) {
  const std::string type = GetParam();
  RunOnPrivateVolume(type, [&](const std::string& volume) {
    QuarantineHost host;
    host.SetMounts({{volume, type}});
    ASSERT_EQ(QuarantineManager::Create(), 0);
    struct DestroyManager {
      ~DestroyManager() { QuarantineManager::Destroy(); }
    } destroyManager;

    const std::string userExcepted = volume + "/user-excepted";
    const std::string globalExcepted = volume + "/global-excepted";
    const std::string userContent = "user excepted content " + std::string(5000, 'u');
    ASSERT_TRUE(WriteRestoreSubject(userExcepted, userContent));
    ASSERT_TRUE(WriteRestoreSubject(globalExcepted, "global excepted content"));
    ASSERT_NO_FATAL_FAILURE(QuarantineFile(userExcepted, "alert-user", 0));
    ASSERT_NO_FATAL_FAILURE(QuarantineFile(globalExcepted, "alert-global", 1));
    ASSERT_EQ(QuarantinedPaths().size(), 2u);

    auto user = std::make_shared<Value::Map>(Json(PathList({userExcepted})));
    auto global = std::make_shared<Value::Map>(Json(PathList({globalExcepted})));
    ASSERT_EQ(Exceptionlist::Global().Set(user, global), 0);

    FileScore::RestoreExceptedFiles();

    EXPECT_EQ(ReadRestoredFile(userExcepted), userContent);
    EXPECT_NE(access(globalExcepted.c_str(), F_OK), 0) << "a global match stays in quarantine";
    EXPECT_EQ(QuarantinedPaths(), std::vector<std::string>{globalExcepted});
    const auto sent = WaitForQuarantineAlerts(*output_.output, 3);
    ASSERT_EQ(sent.size(), 3u);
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
    EXPECT_EQ(path, userExcepted);

    FileScore::RestoreExceptedFiles();
    EXPECT_EQ(output_.output->Documents().size(), 3u) << "nothing left to restore";
  });
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ExceptedRestoreVolume, ::testing::Values("tmpfs", "ext4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace

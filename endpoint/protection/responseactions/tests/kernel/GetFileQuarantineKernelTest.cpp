#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "FileScoreShared.h"
#include "GetFileResponseAction.h"
#include "QuarantineManager.h"
#include "ResponseActionsState.h"
#include "Value.h"
#include "kernel/PrivateVolumeRun.h"
#include "support/FileApiServer.h"
#include "support/QuarantineAlerts.h"
#include "support/QuarantineHost.h"
#include "support/ResponseActionsFixture.h"
#include "support/UnzipEntry.h"

namespace {

class GetFileQuarantineTest : public ResponseActionsFixture {
 protected:
  void TearDown() override {
    GetFileResponseAction::ResetForTest();
    ResponseActionsFixture::TearDown();
  }

  // The sent documents that answer the action.
  std::vector<Value::Map> AnswersTo(const std::string& actionId) {
    std::vector<Value::Map> answers;
    for (Value::Map& document : Responses())
      if (Field(document, "EndpointActions.action_id") == actionId) answers.push_back(std::move(document));
    return answers;
  }
};

// A get-file of a quarantine entry sends the file as it was before quarantine, under its old
// name, with the SHA-256 of that content and the old path as its target.
TEST_F(GetFileQuarantineTest, AQuarantinedFileIsSentRestoredUnderItsOldName) {
  RunOnPrivateVolume("tmpfs", [this](const std::string& volume) {
    QuarantineHost host;
    host.SetMounts({{volume, "tmpfs"}});
    ASSERT_EQ(QuarantineManager::Create(), 0);
    const std::string content = "quarantined report " + std::string(5000, 'r');
    const std::string original = volume + "/report.doc";
    {
      FILE* file = fopen(original.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(fwrite(content.data(), 1, content.size(), file), content.size());
      fclose(file);
    }
    const FileIdentity identity = IdentityOfPath(original);
    {
      ReadLocked locked(FileScore::ManagerLock());
      ASSERT_EQ(QuarantineManager::Published()->QueueAlert(MakeQuarantineAlert(original, "stale"),
                                                           identity.device, identity.inode),
                0);
    }
    const auto alerts = WaitForQuarantineAlerts(*installed.output, 1);
    ASSERT_EQ(alerts.size(), 1u);
    const QuarantineOutcome outcome = OutcomeOfAlert(*alerts[0]);
    ASSERT_TRUE(outcome.result) << outcome.message;
    ASSERT_FALSE(std::filesystem::exists(original));
    ASSERT_NE(outcome.path.find("/.nquarantine/"), std::string::npos);

    FileApiServer server(1024);
    UseServer(server);
    GetFileResponseAction::Handle("get-file", "why", "restored", 1765000000, outcome.path, true);
    EXPECT_TRUE(GetFileResponseAction::ProcessNext());
    EXPECT_TRUE(GetFileResponseAction::UploadNext());
    QuarantineManager::Destroy();

    const auto answers = AnswersTo("restored");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(CodeOf(answers[0]), "ra_get-file_success_done");
    Value::Map properties;
    ASSERT_EQ(answers[0].GetAtPath("EndpointActions.data.output.content", properties), 0);
    EXPECT_EQ(Field(properties, "contents[0].sha256"), Sha256OfText(content));
    EXPECT_EQ(Field(properties, "contents[0].target_path"), original);
    EXPECT_EQ(Field(properties, "contents[0].path"), outcome.path);
    const auto files = server.Files();
    ASSERT_EQ(files.size(), 1u);
    const std::string archive = volume + "/sent.zip";
    {
      FILE* file = fopen(archive.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      const std::string& zip = files.begin()->second;
      ASSERT_EQ(fwrite(zip.data(), 1, zip.size(), file), zip.size());
      fclose(file);
    }
    EXPECT_EQ(UnzipEntry(archive, "report.doc"), content);
    // The entry itself stays quarantined.
    EXPECT_TRUE(std::filesystem::exists(outcome.path));
  });
}

}  // namespace

#include <gtest/gtest.h>

#include <mutex>

#include "ArtifactFixture.h"
#include "ArtifactManager.h"
#include "ManifestSignature.h"
#include "Policy.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "PolicyTestSupport.h"

namespace {

std::mutex gSeenMutex;
ArtifactMap gSeenByAlerts;

StatusCode RecordAlertsArtifacts(const std::shared_ptr<const PolicySection>&,
                                 const ArtifactMap& artifacts, Value::Map& response) {
  {
    std::lock_guard<std::mutex> hold(gSeenMutex);
    gSeenByAlerts = artifacts;
  }
  PolicyTestSupport::RecordActionsOf("alerts", response);
  return StatusCode::Success;
}

class ArtifactPolicyTest : public ::testing::Test, public ArtifactFixtureBase {
 protected:
  void SetUp() override {
    PolicyTestSupport::ResetCore();
    // The policy names its own key; the built-in one signs nothing here.
    Artifacts::SetBuiltInManifestKey(ArtifactTestKit::MakeKey().publicPem);
    key = ArtifactTestKit::MakeKey();
  }
  void TearDown() override {
    Policy::Stop();
    PolicyConfig::SetHooks(PolicyHooks());
    Artifacts::SetBuiltInManifestKey("");
  }

  Value::Map PolicyNaming(const std::string& userManifest) {
    Value::Map keyText;
    std::string escaped;
    for (char c : key.publicPem) {
      if (c == '\n') {
        escaped += "\\n";
      } else {
        escaped += c;
      }
    }
    const std::string host = server.Url().substr(std::string("http://").size());
    Value::Map document;
    EXPECT_EQ(document.ParseJson(
                  R"({"revision":"1","hubrik":{"protocol":"http","hosts":[")" + host +
                      R"("],"agent":{"id":"a"},"host":{"id":"h"}},"inputs":[{"id":"p",)"
                      R"("name":"n","revision":"1","artifact_manifest":)" +
                      userManifest +
                      R"(,"policy":{"linux":{"advanced":{"artifacts":{"global":{"base_url":")" +
                      server.Url() +
                      R"(","manifest_relative_url":"/manifest.zip","public_key":")" + escaped +
                      R"("}}}}}}]})",
                  false),
              StatusCode::Success);
    return document;
  }

  ManifestKey key;
};

TEST_F(ArtifactPolicyTest, AnAppliedPolicyInstallsBothSetsAndTheComponentsGetTheContents) {
  auto globalSet = ArtifactTestKit::FullSet(1);
  auto userSet = ArtifactTestKit::FullSet(2);
  const std::string userManifest = server.Publish(userSet, "1.0.2");
  server.PublishGlobal(server.Publish(globalSet, "1.0.0"), key, "g1");
  auto manager = std::make_shared<ArtifactManager>();
  manager->retryPauseMs = 1;

  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("alerts", &RecordAlertsArtifacts),
            StatusCode::Success);
  Value::Map applied;
  PolicyTestSupport::SignAndApply(PolicyNaming(userManifest), applied, manager);
  EXPECT_EQ(PolicyTestSupport::ActionMessage(applied, "download_user_artifacts"),
            "Successfully downloaded user artifacts");
  EXPECT_TRUE(manager->HasGlobalSet());
  {
    std::lock_guard<std::mutex> hold(gSeenMutex);
    EXPECT_EQ(gSeenByAlerts["production-rules-linux-v1"],
              globalSet["production-rules-linux-v1"].content);
    EXPECT_EQ(gSeenByAlerts["endpoint-blocklist-linux-v1"],
              userSet["endpoint-blocklist-linux-v1"].content);
  }

  // Applied again: the installed sets serve it and nothing is downloaded.
  const size_t first = server.Seen().size();
  PolicyTestSupport::SignAndApply(PolicyNaming(userManifest), applied, manager);
  EXPECT_EQ(server.Seen().size(), first);
  EXPECT_EQ(PolicyTestSupport::ActionMessage(applied, "download_user_artifacts"),
            "Successfully downloaded user artifacts");

  // The update check with one changed global entry: one HEAD, the manifest and that artifact.
  globalSet["global-configuration-v1"].content = R"({"entries":[],"changed":1})";
  server.PublishGlobal(server.Publish(globalSet, "1.0.1"), key, "g2");
  ASSERT_EQ(manager->UpdateGlobalSet(key.publicPem, "latest"), StatusCode::Success);
  const std::vector<HttpSeen> seen = server.Seen();
  std::vector<std::string> asked;
  for (size_t i = first; i < seen.size(); ++i) {
    asked.push_back(seen[i].method + " " + seen[i].target);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"HEAD /manifest.zip", "GET /manifest.zip",
                                             "GET /a/global-configuration-v1"}));
  std::string content;
  EXPECT_EQ(manager->FindArtifact("global-configuration-v1", content), StatusCode::Success);
  EXPECT_EQ(content, globalSet["global-configuration-v1"].content);

  // Unchanged: one HEAD and nothing else.
  const size_t again = server.Seen().size();
  ASSERT_EQ(manager->UpdateGlobalSet(key.publicPem, "latest"), StatusCode::Success);
  EXPECT_EQ(server.Seen().size(), again + 1);
  EXPECT_EQ(server.Seen().back().method, "HEAD");
}

}  // namespace

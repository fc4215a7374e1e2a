#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PolicyCoreFixture.h"
#include "PolicyResponse.h"
#include "support/LogCapture.h"

namespace {

std::vector<std::string> gConfigured;

template <int Index>
struct Note {
  static StatusCode Configure(const std::shared_ptr<const PolicySection>&, const ArtifactMap&,
                              Value::Map&) {
    gConfigured.push_back(PolicyConfig::kComponentOrder[Index]);
    return StatusCode::Success;
  }
};

const char* const kManifest =
    R"({"manifest_version":"1","artifacts":{"endpoint-trustlist-linux-v1":{}}})";

class GatingTest : public PolicyCoreTest {
 protected:
  void SetUp() override {
    PolicyCoreTest::SetUp();
    gConfigured.clear();
    RegisterEach<Note>(std::make_integer_sequence<int, PolicyConfig::kComponentCount>());
  }
  static Value::Map WithManifest(const std::string& linuxJson = "{}") {
    Value::Map policy = Minimal(linuxJson);
    Value::Map manifest;
    EXPECT_EQ(manifest.ParseJson(kManifest, false), StatusCode::Success);
    Value::Map input;
    policy.GetMapFromArray("inputs", 0, input);
    input.SetMap("artifact_manifest", manifest);
    return policy;
  }
};

TEST_F(GatingTest, WithoutGlobalArtifactsOnlyTheFourBaseComponentsAreConfigured) {
  artifacts->globalSet = false;
  LogCapture logs({LogError});
  EXPECT_EQ(ApplySigned(Minimal()), StatusCode::InitialPolicyApplicationFailed);
  EXPECT_EQ(gConfigured, (std::vector<std::string>{"logging", "qa", "comms", "hostIsolation"}));
  EXPECT_EQ(logs.Count("No global artifacts are available, not configuring events"), 1u);
  EXPECT_EQ(Message(Applied(), "workflow"),
            "Global artifacts failed to download, they are required to apply policy. "
            "Failed to execute all workflows: Invalid or unpermitted state encountered");
  EXPECT_EQ(Message(Applied(), "download_global_artifacts"),
            "Artifact global-exceptionlist-linux is unavailable. "
            "Artifact global-trustlist-linux-v1 is unavailable. "
            "Artifact global-eventfilterlist-linux-v1 is unavailable. "
            "No global artifacts available");

  // Once both sets were seen complete, missing artifacts no longer hold components back.
  artifacts->globalSet = true;
  gConfigured.clear();
  Value::Map out;
  PolicyConfig::ReapplyCurrentPolicy(out, false);
  EXPECT_EQ(gConfigured.size(), 18u);
  artifacts->globalSet = false;
  gConfigured.clear();
  PolicyConfig::ReapplyCurrentPolicy(out, false);
  EXPECT_EQ(gConfigured.size(), 18u);
}

// The user artifact text says what happened: nothing to fetch, a download, or its failure.
TEST_F(GatingTest, TheUserArtifactTextSaysWhatHappened) {
  struct Case {
    const char* what;
    bool manifest;
    int32_t download;
    const char* status;
    const char* message;
  } cases[] = {
      {"no manifest", false, StatusCode::Success, "success", "Successfully downloaded user artifacts"},
      {"downloaded", true, StatusCode::Success, "success", "Successfully downloaded user artifacts"},
      {"download failed", true, StatusCode::DownloadFailed, "failure",
       "Failed to download user artifacts from hubrik server."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    artifacts->ScriptUserDownloads({StatusCode(c.download)});
    ApplySigned(c.manifest ? WithManifest() : Minimal());
    const Value::Map applied = Applied();
    EXPECT_EQ(Message(applied, "download_user_artifacts").rfind(c.message, 0), 0u)
        << Message(applied, "download_user_artifacts");
    EXPECT_EQ(PolicyResponse::GetActionStatus(applied, PolicyAction::DownloadUserArtifacts),
              c.status);
  }
}

TEST_F(GatingTest, UserDownloadsThatKeepFailingNameTheLastCause) {
  struct Case {
    int32_t status;
    std::string ending;
  };
  const Case cases[] = {
      {StatusCode::DownloadFailed, "."},
      {StatusCode::CURLError, " [network error occurred], make sure the server URL is correct and "
                              "that hosts can connect to it."},
      {StatusCode::CertificateVerificationFailed,
       " [SSL error occurred], host needs to trust server cert or server cert needs to be added "
       "to hubrik config."},
      {StatusCode::HttpNon200, " [HTTP error occurred], possibly an invalid or inactive API key."},
      {StatusCode::InvalidFile, "Failed to download or validate user artifacts."},
  };
  for (const Case& c : cases) {
    artifacts->ScriptUserDownloads({StatusCode(c.status)});
    gConfigured.clear();
    const StatusCode status = ApplySigned(WithManifest());
    EXPECT_NE(status, StatusCode::Success);
    EXPECT_EQ(artifacts->Downloads(), 10) << c.status;
    const std::string message = Message(Applied(), "download_user_artifacts");
    // The lists of the missing set follow as failures of their own.
    const std::string expected =
        c.ending.rfind("Failed", 0) == 0
            ? c.ending
            : "Failed to download user artifacts from hubrik server" + c.ending;
    EXPECT_EQ(message.rfind(expected + " Artifact endpoint-", 0), 0u) << message;
    EXPECT_EQ(std::count(gConfigured.begin(), gConfigured.end(), "events"), 0) << c.status;
    EXPECT_TRUE(Policy::RetryUserArtifacts());
  }
  // A later try succeeds: the set is installed and every component is configured.
  artifacts->ScriptUserDownloads({StatusCode(StatusCode::DownloadFailed), StatusCode(0)});
  gConfigured.clear();
  ApplySigned(WithManifest());
  EXPECT_EQ(Message(Applied(), "download_user_artifacts"), "Successfully downloaded user artifacts");
  EXPECT_EQ(gConfigured.size(), 18u);
  EXPECT_FALSE(Policy::RetryUserArtifacts());
}

// No user set is in order when the policy needs none: the lookup does not fail the
// application, and every user list, the event filter list too, stands empty.
TEST_F(GatingTest, NoUserSetIsInOrderWhenNoneIsRequired) {
  for (const char* linuxJson :
       {"{}", R"({"advanced":{"alerts":{"require_user_artifacts":false}}})"}) {
    gConfigured.clear();
    const Value::Map policy = std::string(linuxJson) == "{}" ? Minimal() : WithManifest(linuxJson);
    artifacts->ScriptUserDownloads({StatusCode(StatusCode::DownloadFailed)});
    ApplySigned(policy);
    EXPECT_EQ(gConfigured.size(), 18u) << linuxJson;
    EXPECT_EQ(Message(Applied(), "workflow"), "Successfully executed all workflows") << linuxJson;
    const std::string user = Message(Applied(), "download_user_artifacts");
    EXPECT_EQ(user.find("is unavailable"), std::string::npos) << user;
  }
}

}  // namespace

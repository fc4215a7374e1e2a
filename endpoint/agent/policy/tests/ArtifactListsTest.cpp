#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "AgentGlobals.h"
#include "ChangeRegistry.h"
#include "EventFilterList.h"
#include "Exceptionlist.h"
#include "FilterListLoad.h"
#include "Hash.h"
#include "Log.h"
#include "PolicyArtifactLists.h"
#include "PolicyResponse.h"
#include "ResponseText.h"
#include "SnapshotDate.h"
#include "Trust.h"
#include "Value.h"
#include "support/LogCapture.h"

namespace {

using PolicyConfig::ApplyArtifactLists;

// A list that matches processes, alerts and events of the named user.
std::string ListOf(const std::string& user) {
  return R"({"entries":[{"type":"simple","entries":[{"field":"user.name","type":"exact",)"
         R"("operator":"included","value":")" + user + R"("}]}]})";
}

Value::Map Of(const std::string& user) {
  Value::Map document;
  EXPECT_EQ(document.ParseJson(R"({"user":{"name":")" + user + R"("}})", false),
            StatusCode::Success);
  return document;
}

int gTrustCalls = 0;
int gFilterCalls = 0;
StatusCode gFilterResult = StatusCode::Success;
StatusCode CountTrust() {
  ++gTrustCalls;
  return StatusCode::Success;
}
StatusCode CountFilter() {
  ++gFilterCalls;
  return gFilterResult;
}

ArtifactMap FullUser() {
  return {{"endpoint-exceptionlist-linux-v1", ListOf("ue")},
          {"endpoint-eventfilterlist-linux-v1", ListOf("uf")},
          {"endpoint-trustlist-linux-v1", ListOf("ut")}};
}
ArtifactMap FullGlobal() {
  return {{"global-exceptionlist-linux", ListOf("ge")},
          {"global-trustlist-linux-v1", ListOf("gt")},
          {"global-eventfilterlist-linux-v1", ListOf("gf")}};
}

class ArtifactListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FilterLib::InstallFilterListLoader();
    AppliedArtifactsState::SetUser("", {});
    AppliedArtifactsState::SetGlobal("", {});
    Trust::Reset();
    EventFilterList::Global().Clear();
    Exceptionlist::Global().Set(std::make_shared<Value::Map>(Json(R"({"entries":[]})")),
                                std::make_shared<Value::Map>(Json(R"({"entries":[]})")));
    AgentGlobals::Instance().SnapshotDateKnown.Set(false);
    AgentGlobals::Instance().TargetSnapshot.Set("");
    gTrustCalls = gFilterCalls = 0;
    gFilterResult = StatusCode::Success;
    ASSERT_EQ(ChangeRegistry::TrustedApplications().Register("test", &CountTrust),
              StatusCode::Success);
    ASSERT_EQ(ChangeRegistry::EventFilterLists().Register("test", &CountFilter),
              StatusCode::Success);
  }
  void TearDown() override {
    ChangeRegistry::TrustedApplications().Unregister("test");
    ChangeRegistry::EventFilterLists().Unregister("test");
    Trust::Reset();
    EventFilterList::Global().Clear();
    FilterLib::FilterList::SetLoader(nullptr);
  }
  void Fresh() {
    TearDown();
    SetUp();
  }
  static Value::Map Json(const std::string& text) {
    Value::Map document;
    EXPECT_EQ(document.ParseJson(text, false), StatusCode::Success);
    return document;
  }
  static Value::Map Apply(const ArtifactMap& user, const ArtifactMap& global,
                          const std::string& installed = "2024-05-01",
                          const std::string& target = "latest") {
    Value::Map response;
    ApplyArtifactLists(response, "u1", user, "g1", global, installed, target, "stable");
    return response;
  }
};

TEST_F(ArtifactListsTest, ASecondApplicationWithUnchangedSetsTouchesOnlyTheClosingStatus) {
  Value::Map first = Apply(FullUser(), FullGlobal());
  EXPECT_EQ(ActionMessage(first, "download_user_artifacts"), "(none)");
  EXPECT_EQ(ActionMessage(first, "download_global_artifacts"),
            "Global artifacts are available for use");
  EXPECT_EQ(gTrustCalls, 1);
  EXPECT_EQ(gFilterCalls, 2);
  EXPECT_TRUE(Trust::IsTrusted(Of("ut")));
  EXPECT_TRUE(Trust::IsTrusted(Of("gt")));
  EXPECT_FALSE(Trust::IsTrusted(Of("ue")));
  EXPECT_TRUE(EventFilterList::Global().Matches(Of("uf")));
  EXPECT_TRUE(EventFilterList::Global().Matches(Of("gf")));
  EXPECT_TRUE(Exceptionlist::Global().MatchesAlert(Of("ge")));
  EXPECT_EQ(EventFilterList::Global().UserEntryCount(), 1u);

  // The recorded digests are the SHA-256 of each content.
  std::string version;
  AppliedArtifactsState::Digests digests;
  AppliedArtifactsState::GetUser(version, digests);
  DigestSet expected;
  const std::string trust = ListOf("ut");
  ASSERT_EQ(Hash::ComputeDigests(trust.data(), trust.size(), expected, false, false, true),
            StatusCode::Success);
  EXPECT_EQ(version, "u1");
  EXPECT_EQ(digests.at("endpoint-trustlist-linux-v1"), expected.sha256);
  EXPECT_EQ(AgentGlobals::Instance().GlobalArtifactsSnapshot.Get(), "2024-05-01");
  EXPECT_EQ(AgentGlobals::Instance().GlobalManifestType.Get(), "stable");

  // Lists emptied behind the applier's back show that nothing is reloaded a second time.
  Trust::Reset();
  EventFilterList::Global().Clear();
  LogCapture logs({LogInfo});
  Value::Map second = Apply(FullUser(), FullGlobal());
  EXPECT_EQ(gTrustCalls, 1);
  EXPECT_EQ(gFilterCalls, 2);
  EXPECT_FALSE(Trust::HasEntries());
  EXPECT_FALSE(EventFilterList::Global().Matches(Of("uf")));
  EXPECT_EQ(logs.Count("event filter list"), 0u);
  EXPECT_EQ(ActionMessage(second, "download_user_artifacts"), "(none)");
  EXPECT_EQ(ActionMessage(second, "download_global_artifacts"),
            "Global artifacts are available for use");

  // One changed artifact is the one reloaded.
  ArtifactMap user = FullUser();
  user["endpoint-trustlist-linux-v1"] = ListOf("other");
  Apply(user, FullGlobal());
  EXPECT_EQ(gTrustCalls, 2);
  EXPECT_EQ(gFilterCalls, 2);
  EXPECT_TRUE(Trust::IsTrusted(Of("other")));
  EXPECT_FALSE(Trust::IsTrusted(Of("gt"))) << "the global trust list was not reloaded";
}

TEST_F(ArtifactListsTest, AMissingTrustListEmptiesItAndRunsTheCallbacksTwice) {
  Apply(FullUser(), FullGlobal());
  ASSERT_TRUE(Trust::IsTrusted(Of("ut")));
  gTrustCalls = 0;
  ArtifactMap user = FullUser();
  user.erase("endpoint-trustlist-linux-v1");
  for (int round = 1; round <= 2; ++round) {
    Value::Map response = Apply(user, FullGlobal());
    EXPECT_EQ(ActionMessage(response, "download_user_artifacts"),
              "Artifact endpoint-trustlist-linux-v1 is unavailable");
    EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::DownloadUserArtifacts),
              "failure");
    EXPECT_EQ(gTrustCalls, 2 * round) << "once after the clear, once at the end";
  }
  EXPECT_FALSE(Trust::IsTrusted(Of("ut")));
  EXPECT_TRUE(Trust::IsTrusted(Of("gt"))) << "the global list is another list";

  // Unreadable content is cleared the same way.
  user["endpoint-trustlist-linux-v1"] = "{not json";
  Value::Map response = Apply(user, FullGlobal());
  EXPECT_EQ(ActionMessage(response, "download_user_artifacts"),
            "Failed to deserialize artifact endpoint-trustlist-linux-v1");
}

TEST_F(ArtifactListsTest, ExceptionAndEventFilterListsKeepTheirContentWhenTheArtifactGoes) {
  Apply(FullUser(), FullGlobal());
  ArtifactMap global = FullGlobal();
  global.erase("global-exceptionlist-linux");
  global["global-eventfilterlist-linux-v1"] = "[1,";
  Value::Map response = Apply(FullUser(), global);
  const std::string message = ActionMessage(response, "download_global_artifacts");
  EXPECT_NE(message.find("Artifact global-exceptionlist-linux is unavailable"), std::string::npos)
      << message;
  EXPECT_NE(message.find("Failed to deserialize artifact global-eventfilterlist-linux-v1"),
            std::string::npos)
      << message;
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::DownloadGlobalArtifacts),
            "failure") << "the closing success does not hide the failures";
  EXPECT_TRUE(Exceptionlist::Global().MatchesAlert(Of("ge")));
  EXPECT_TRUE(EventFilterList::Global().Matches(Of("gf")));
}

TEST_F(ArtifactListsTest, TheClosingStatusOfTheGlobalArtifacts) {
  struct Case {
    const char* what;
    bool globalSet;
    const char* installed;
    const char* target;
    const char* updateDate;  // recorded by the date check when not empty
    const char* status;
    const char* message;
  } cases[] = {
      {"pinned and installed", true, "2024-05-13", "2024-05-13", "", "success",
       "Global artifacts 2024-05-13 are available for use"},
      {"pinned elsewhere", true, "2024-05-01", "2024-05-13", "", "warning",
       "Global artifacts snapshot 2024-05-01 does not match target snapshot: 2024-05-13"},
      {"latest, no update date", true, "x", "latest", "", "success",
       "Global artifacts are available for use"},
      {"latest, refreshed", true, "x", "latest", "2024-06-02", "success",
       "Global artifacts were refreshed on 2024-06-02"},
      {"empty global set", false, "", "latest", "", "failure",
       "Artifact global-exceptionlist-linux is unavailable. Artifact global-trustlist-linux-v1 "
       "is unavailable. Artifact global-eventfilterlist-linux-v1 is unavailable. No global "
       "artifacts available"},
  };
  for (const Case& c : cases) {
    Fresh();
    if (*c.updateDate != '\0') {
      ASSERT_EQ(Cache::IsValidDate(c.updateDate), StatusCode::Success);
    }
    Value::Map response =
        Apply(FullUser(), c.globalSet ? FullGlobal() : ArtifactMap(), c.installed, c.target);
    EXPECT_EQ(ActionMessage(response, "download_global_artifacts"), c.message) << c.what;
    EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::DownloadGlobalArtifacts),
              c.status)
        << c.what;
    EXPECT_EQ(ActionMessage(response, "download_user_artifacts"), "(none)")
        << c.what << ": the user lists loaded";
  }
}

TEST_F(ArtifactListsTest, EventFilterCountsFollowTheDocumentEvenWhenTheLoadFails) {
  struct Case {
    const char* what;
    std::string content;
    StatusCode callback;
    uint64_t count;
    bool failed;
    bool matchesUser;
  } cases[] = {
      {"one entry", ListOf("uf"), StatusCode::Success, 1, false, true},
      // A filter of an unknown type is left out; a list of five with none usable still counts.
      {"five unusable", R"({"entries":[{"type":"x"},{"type":"x"},{"type":"x"},{"type":"x"},)"
                        R"({"type":"x"}]})",
       StatusCode::Success, 5, false, false},
      {"entries not a list", R"({"entries":{}})", StatusCode::Success, 0, true, false},
      {"a callback fails", ListOf("uf"), StatusCode::InvalidState, 1, true, true},
  };
  for (const Case& c : cases) {
    Fresh();
    gFilterResult = c.callback;
    ArtifactMap user = FullUser();
    user["endpoint-eventfilterlist-linux-v1"] = c.content;
    Value::Map response = Apply(user, FullGlobal());
    EXPECT_EQ(EventFilterList::Global().UserEntryCount(), c.count) << c.what;
    EXPECT_EQ(EventFilterList::Global().GlobalEntryCount(), 1u) << c.what;
    EXPECT_EQ(ActionMessage(response, "download_user_artifacts"),
              c.failed ? "Failed to apply artifact endpoint-eventfilterlist-linux-v1" : "(none)")
        << c.what;
    EXPECT_EQ(EventFilterList::Global().Matches(Of("uf")), c.matchesUser) << c.what;
  }
}

TEST_F(ArtifactListsTest, AnEventFilterArtifactOfAnotherNameIsRefused) {
  Value::Map response;
  PolicyConfig::ApplyEventFilterArtifact(response, PolicyAction::DownloadUserArtifacts, "other",
                                         {{"other", ListOf("uf")}});
  EXPECT_EQ(ActionMessage(response, "download_user_artifacts"), "Failed to apply artifact other");
  EXPECT_EQ(gFilterCalls, 0);
  EXPECT_FALSE(EventFilterList::Global().Matches(Of("uf")));
}

TEST_F(ArtifactListsTest, TheQaSwitchTurnsTrustOffButLeavesTheLists) {
  Apply(FullUser(), FullGlobal());
  Trust::SetUserTrustChecksDisabled(true);
  EXPECT_TRUE(Trust::HasEntries());
  EXPECT_FALSE(Trust::IsTrusted(Of("ut")));
  EXPECT_FALSE(Trust::IsTrusted(Of("gt")));
  Trust::SetUserTrustChecksDisabled(false);
  EXPECT_TRUE(Trust::IsTrusted(Of("gt")));
  EXPECT_EQ(Trust::Set(nullptr, nullptr), StatusCode::UnexpectedFailure);
}

// Run under ThreadSanitizer: matching takes only the read side while the lists reload.
TEST_F(ArtifactListsTest, TrustIsAskedOnEightThreadsWhileTheListsReload) {
  Apply(FullUser(), FullGlobal());
  std::atomic<bool> done{false};
  std::atomic<uint64_t> questions{0}, wrong{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 8; ++t) {
    askers.emplace_back([&] {
      const Value::Map global = Of("gt");
      const Value::Map nobody = Of("nobody");
      while (!done.load()) {
        // The global list is never changed below; the user list alternates.
        if (!Trust::IsTrusted(global) || Trust::IsTrusted(nobody)) ++wrong;
        if (!Trust::HasEntries()) ++wrong;
        ++questions;
      }
    });
  }
  // Reload until the askers have been at it for a while, at least 20 times.
  int round = 0;
  for (; round < 20 || (questions.load() < 2000 && round < 100000); ++round) {
    ArtifactMap user = FullUser();
    user["endpoint-trustlist-linux-v1"] = ListOf("round" + std::to_string(round));
    Apply(user, FullGlobal());
    EXPECT_TRUE(Trust::IsTrusted(Of("round" + std::to_string(round))));
  }
  done.store(true);
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GE(questions.load(), 2000u);
  EXPECT_EQ(gTrustCalls, round + 1);
}

}  // namespace

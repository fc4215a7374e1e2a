#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Agent.h"
#include "AgentGlobals.h"
#include "KDS.h"
#include "KDSEvent.h"
#include "LastGlobalUpdate.h"
#include "User.h"
#include "Value.h"
#include "Zivededi.h"

namespace {

Value::Map Parse(const char* json) {
  Value::Map document;
  EXPECT_EQ(document.ParseJson(json, false), 0) << json;
  return document;
}

TEST(DocumentFields, SettersOnDocuments) {
  struct Case {
    const char* what;
    const char* before;
    std::function<void(Value::Map&)> step;
    const char* after;
  };
  const Case cases[] = {
      {"type on an empty document", "{}",
       [](Value::Map& d) { std::string v = "start"; KDSEvent::AddType(d, v); },
       R"({"event":{"type":["start"]}})"},
      {"type twice, then one differing in case", "{}",
       [](Value::Map& d) {
         for (const char* t : {"start", "start", "Start"}) {
           std::string v = t;
           KDSEvent::AddType(d, v);
         }
       },
       R"({"event":{"type":["start","Start"]}})"},
      {"category twice", R"({"event":{"category":["process"]}})",
       [](Value::Map& d) {
         std::string v = "process";
         KDSEvent::AddCategory(d, v);
         EXPECT_EQ(v, "process");
         std::string w = "malware";
         KDSEvent::AddCategory(d, w);
         EXPECT_EQ(w, "");
       },
       R"({"event":{"category":["process","malware"]}})"},
      {"category when event is a string", R"({"event":"x"})",
       [](Value::Map& d) { std::string v = "malware"; KDSEvent::AddCategory(d, v); },
       R"({"event":"x"})"},
      {"remove three equal types, others keep their order",
       R"({"event":{"type":["a","x","b","x","c","x"]}})",
       [](Value::Map& d) { KDSEvent::RemoveType(d, "x"); }, R"({"event":{"type":["a","b","c"]}})"},
      {"remove the last type leaves an empty array", R"({"event":{"type":["x"]}})",
       [](Value::Map& d) { KDSEvent::RemoveType(d, "x"); }, R"({"event":{"type":[]}})"},
      {"remove without a match writes nothing", R"({"event":{"type":["a"]}})",
       [](Value::Map& d) { KDSEvent::RemoveType(d, "x"); }, R"({"event":{"type":["a"]}})"},
      {"remove on a document without event", "{}",
       [](Value::Map& d) { KDSEvent::RemoveType(d, "x"); }, R"({"event":{}})"},
      {"numbers and texts replace", R"({"event":{"risk_score":1,"code":"old"}})",
       [](Value::Map& d) {
         KDSEvent::SetRiskScore(d, 4294967295u);
         KDSEvent::SetSeverity(d, 73);
         std::string outcome = "success", code = "malicious_file";
         KDSEvent::SetOutcome(d, outcome);
         KDSEvent::SetCode(d, code);
         EXPECT_EQ(outcome, "");
         EXPECT_EQ(code, "");
       },
       R"({"event":{"code":"malicious_file","outcome":"success","risk_score":4294967295,"severity":73}})"},
      {"created as KDS time", "{}",
       [](Value::Map& d) { KDSEvent::SetCreated(d, 1700000000, 120000000); },
       R"({"event":{"created":"2023-11-14T22:13:20.12Z"}})"},
      {"both stamps from one reading", "{}",
       [](Value::Map& d) { KDS::StampAt(d, timespec{1700000000, 120000000}); },
       R"({"@timestamp":"2023-11-14T22:13:20.12Z","event":{"created":"2023-11-14T22:13:20.12Z"}})"},
      {"both stamps replace older ones, the event's other fields stay",
       R"({"@timestamp":"old","event":{"created":"old","id":"a"}})",
       [](Value::Map& d) { KDS::StampAt(d, timespec{0, 5}); },
       R"({"@timestamp":"1970-01-01T00:00:00.000000005Z","event":{"created":"1970-01-01T00:00:00.000000005Z","id":"a"}})"},
      {"both stamps when event is a string", R"({"event":"x"})",
       [](Value::Map& d) { KDS::StampAt(d, timespec{1700000000, 0}); },
       R"({"@timestamp":"2023-11-14T22:13:20.0Z","event":"x"})"},
      {"user with an empty domain keeps the old domain", R"({"user":{"domain":"CORP"}})",
       [](Value::Map& d) { User::AddUserFields(d, "alice", ""); },
       R"({"user":{"domain":"CORP","name":"alice"}})"},
      {"user with a domain", "{}", [](Value::Map& d) { User::AddUserFields(d, "bob", "LAB"); },
       R"({"user":{"domain":"LAB","name":"bob"}})"},
      {"user when user is a list", R"({"user":[1]})",
       [](Value::Map& d) { User::AddUserFields(d, "bob", "LAB"); }, R"({"user":[1]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value::Map document = Parse(c.before);
    c.step(document);
    EXPECT_EQ(document.ToJson(), c.after);
  }
}

TEST(DocumentFields, IdsAreNewEachTime) {
  Value::Map document;
  KDSEvent::SetId(document);
  std::string first, second;
  ASSERT_EQ(document.GetAtPath("event.id", first), 0);
  KDSEvent::SetId(document);
  ASSERT_EQ(document.GetAtPath("event.id", second), 0);
  EXPECT_EQ(first.size(), 24u);
  EXPECT_NE(first, second);
  EXPECT_EQ(document.Size(), 1u);
}

TEST(DocumentFields, AgentIdEvenWhenEmpty) {
  for (const char* id : {"agent-7", ""}) {
    AgentGlobals::Instance().AgentId.Set(std::string(id));
    Value::Map document = Parse(R"({"agent":{"type":"endpoint"}})");
    Agent::AddAgentFields(document);
    EXPECT_EQ(document.ToJson(), std::string(R"({"agent":{"id":")") + id + R"(","type":"endpoint"}})");
  }
}

class AppliedPolicy : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    AppliedArtifactsState::SetGlobal("", {});
    AppliedArtifactsState::SetUser("", {});
    Cache::LastGlobalUpdate::Forget();
    AgentGlobals& g = AgentGlobals::Instance();
    g.GlobalArtifactsSnapshot.Set(std::string());
    g.ArtifactReleaseChannel.Set(std::string());
    g.GlobalManifestType.Set(std::string());
  }
  static std::string Artifacts(int64_t now) {
    Value::Map document;
    EXPECT_EQ(Zivededi::AddPolicyArtifactsAt(document, now), 0);
    Value::Map artifacts;
    EXPECT_EQ(document.GetAtPath("Zivededi.policy.applied.artifacts", artifacts), 0);
    return artifacts.ToJson();
  }
};

TEST_F(AppliedPolicy, ArtifactSections) {
  constexpr int64_t kNow = 1700000000;
  struct Case {
    const char* what;
    const char* globalVersion;
    AppliedArtifactsState::Digests global;
    const char* snapshot;
    bool recorded;
    int64_t lastUpdate;
    const char* expected;
  };
  const Case cases[] = {
      {"nothing installed", "", {}, "", false, 0, R"({"global":{},"user":{}})"},
      {"a snapshot without a global state is not written", "", {}, "2024-01-01", true, kNow,
       R"({"global":{},"user":{}})"},
      {"version only, update never recorded", "1.0.3", {}, "", false, 0,
       R"({"global":{"identifiers":[],"version":"1.0.3"},"user":{}})"},
      {"one second short of a day", "1.0.3", {}, "", true, kNow - 86399,
       R"({"global":{"identifiers":[],"update_age":0,"version":"1.0.3"},"user":{}})"},
      {"exactly a day", "1.0.3", {}, "", true, kNow - 86400,
       R"({"global":{"identifiers":[],"update_age":1,"version":"1.0.3"},"user":{}})"},
      {"an update in the future", "1.0.3", {}, "", true, kNow + 500,
       R"({"global":{"identifiers":[],"update_age":0,"version":"1.0.3"},"user":{}})"},
      {"names in ascending order, empty version kept", "", {{"b", "bb"}, {"a", "aa"}},
       "2024-01-01", true, kNow - 3 * 86400 - 1,
       R"({"global":{"identifiers":[{"name":"a","sha256":"aa"},{"name":"b","sha256":"bb"}],)"
       R"("snapshot":"2024-01-01","update_age":3,"version":""},"user":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    AppliedArtifactsState::SetGlobal(c.globalVersion, c.global);
    AgentGlobals::Instance().GlobalArtifactsSnapshot.Set(std::string(c.snapshot));
    if (c.recorded) Cache::LastGlobalUpdate::Record(c.lastUpdate);
    EXPECT_EQ(Artifacts(kNow), c.expected);
  }
}

TEST_F(AppliedPolicy, UserSetAndGlobalTexts) {
  AppliedArtifactsState::SetGlobal("2.0", {{"rules", "11"}});
  AppliedArtifactsState::SetUser("7", {{"trust", "22"}});
  AgentGlobals::Instance().ArtifactReleaseChannel.Set(std::string("stable"));
  AgentGlobals::Instance().GlobalManifestType.Set(std::string("global"));
  Cache::LastGlobalUpdate::Record(100);
  EXPECT_EQ(Artifacts(100),
            R"({"global":{"channel":"stable","identifiers":[{"name":"rules","sha256":"11"}],)"
            R"("manifest_type":"global","update_age":0,"version":"2.0"},)"
            R"("user":{"identifiers":[{"name":"trust","sha256":"22"}],"version":"7"}})");
}

TEST_F(AppliedPolicy, ArtifactsKeepWhatTheDocumentHeld) {
  Value::Map document = Parse(
      R"({"Zivededi":{"policy":{"applied":{"id":"p1","artifacts":{"old":1,"global":"x"}}},"state":2}})");
  EXPECT_EQ(Zivededi::AddPolicyArtifactsAt(document, 0), 0);
  EXPECT_EQ(document.ToJson(),
            R"({"Zivededi":{"policy":{"applied":{"artifacts":{"global":{},"old":1,"user":{}},)"
            R"("id":"p1"}},"state":2}})");

  Value::Map blocked = Parse(R"({"Zivededi":{"policy":"text"}})");
  EXPECT_EQ(Zivededi::AddPolicyArtifactsAt(blocked, 0), StatusCode::InvalidType);
  EXPECT_EQ(blocked.ToJson(), R"({"Zivededi":{"policy":"text"}})");
}

TEST_F(AppliedPolicy, PolicyAppliedReplacesTheOutMap) {
  AppliedArtifactsState::SetUser("7", {});
  Value::Map out = Parse(R"({"other":1,"policy":{"stale":true}})");
  Zivededi::WritePolicyApplied("id-1", "Protect", "4", "12", out);
  EXPECT_EQ(out.ToJson(),
            R"({"policy":{"applied":{"artifacts":{"global":{},"user":{"identifiers":[],"version":"7"}},)"
            R"("endpoint_policy_version":"12","id":"id-1","name":"Protect","version":"4"}}})");
}

}  // namespace

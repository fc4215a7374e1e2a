#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "CloudTestPeer.h"
#include "EndpointHealth.h"
#include "Environment.h"
#include "support/LogCapture.h"

namespace {

class EndpointHealthTest : public ::testing::Test {
 protected:
  EndpointHealthTest() {
    AgentGlobals& globals = AgentGlobals::Instance();
    saved = AppliedPolicyState::Get();
    savedAgentId = globals.AgentId.Get();
    AppliedPolicyState state = saved;
    state.clusterUuid = "cluster-9";
    AppliedPolicyState::Set(state);
    globals.AgentId.Set("agent-9");
    globals.OsVariant.Set("Debian GNU/Linux");
    globals.OsFamily.Set("debian");
    globals.OsFull.Set("Debian GNU/Linux 12 (bookworm)");
    globals.OsKernel.Set("6.1.0");
    globals.OsVersion.Set("12");
    peer.SetReply(200, "");
    EndpointHealth::Settings settings;
    settings.defaultUrl = peer.server->Url() + "/v3/send/endpoint-health";
    EndpointHealth::Configure(settings);
  }
  ~EndpointHealthTest() override {
    AppliedPolicyState::Set(saved);
    AgentGlobals::Instance().AgentId.Set(savedAgentId);
    EndpointHealth::Configure(EndpointHealth::Settings());
  }

  // The one message sent as it went on the wire, with the time and the build banner, which
  // change from run to run, replaced by T and B.
  std::string SentBody() {
    const auto seen = peer.server->Seen();
    EXPECT_EQ(seen.size(), 1u);
    if (seen.empty()) return "";
    std::string body = seen.back().body;
    Value::Map parsed;
    EXPECT_EQ(parsed.ParseJson(body, false), StatusCode::Success);
    std::string timestamp, build;
    EXPECT_EQ(parsed.GetString("@timestamp", timestamp), StatusCode::Success);
    EXPECT_EQ(timestamp.back(), 'Z');
    EXPECT_EQ(parsed.GetAtPath("agent.build", build), StatusCode::Success);
    EXPECT_EQ(build, Environment::GetVersionBanner());
    const auto replace = [&body](const std::string& from, const std::string& to) {
      const size_t at = body.find(from);
      if (at != std::string::npos) body.replace(at, from.size(), to);
    };
    replace("\"@timestamp\":\"" + timestamp + "\"", "\"@timestamp\":\"T\"");
    replace("\"build\":\"" + build + "\"", "\"build\":\"B\"");
    return body;
  }

  static std::string Common() {
    return R"({"@timestamp":"T","cluster":{"id":"cluster-9"},"agent":{"build":"B",)"
           R"("type":"endpoint","version":"8.19.25","id":"agent-9"},"host":{"architecture":")" +
           Environment::GetArchitecture() +
           R"(","os":{"type":"linux","variant":"Debian GNU/Linux","family":"debian",)"
           R"os("platform":"debian","full":"Debian GNU/Linux 12 (bookworm)","kernel":"6.1.0",)os"
           R"("name":"Linux","version":"12"}},)";
  }

  CloudTestPeer peer;
  AppliedPolicyState saved;
  std::string savedAgentId;
};

TEST_F(EndpointHealthTest, MessagesHaveTheirGoldenBodies) {
  struct Case {
    const char* name;
    std::function<StatusCode()> send;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"begin", [] { return EndpointHealth::SendBegin(); },
       R"("message":"applying staged artifacts","code":"begin"})"},
      {"abort 2", [] { return EndpointHealth::SendEvent(2); },
       R"("message":"aborted testing staged artifacts","code":"abort","abort_reason":"reboot"})"},
      {"abort 7", [] { return EndpointHealth::SendEvent(7); },
       R"("message":"aborted testing staged artifacts","code":"abort",)"
       R"("abort_reason":"telemetry_unreachable"})"},
      {"abort 9", [] { return EndpointHealth::SendEvent(9); },
       R"("message":"aborted testing staged artifacts","code":"abort",)"
       R"("abort_reason":"system_crash"})"},
      {"eligible ping",
       [] {
         Value::Map response, metrics, alerts;
         response.ParseJson(R"({"Zivededi":{"policy":{"status":"success"}},"other":1})", false);
         metrics.ParseJson(R"({"Zivededi":{"metrics":{"cpu":1}}})", false);
         alerts.ParseJson(R"({"production":{"sent":2}})", false);
         return EndpointHealth::BuildHealth(response, metrics, alerts, "");
       },
       R"("message":"health ping","code":"health","policy_response":{"policy":)"
       R"({"status":"success"}},"metrics":{"metrics":{"cpu":1}},"alerts":{"production":)"
       R"({"sent":2}},"eligibility":"Zivededi eligible for staged artifacts rollout",)"
       R"("eligible":true})"},
      {"ineligible ping without documents",
       [] {
         Value::Map response, metrics, alerts;
         return EndpointHealth::BuildHealth(response, metrics, alerts, "not eligible: policy");
       },
       R"("message":"health ping","code":"health","policy_response":{},"metrics":{},)"
       R"("eligibility":"not eligible: policy","eligible":false})"},
  };
  for (const Case& c : cases) {
    peer.server = peer.AddServer([](const HttpSeen&) { return HttpReply{200, "", ""}; });
    EndpointHealth::Settings settings;
    settings.defaultUrl = peer.server->Url() + "/v3/send/endpoint-health";
    EndpointHealth::Configure(settings);
    EXPECT_EQ(c.send(), StatusCode::Success) << c.name;
    // The document writer orders members by name.
    Value::Map expected;
    ASSERT_EQ(expected.ParseJson(Common() + c.rest, false), StatusCode::Success) << c.name;
    EXPECT_EQ(SentBody(), expected.ToJson()) << c.name;
    const auto seen = peer.server->Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v3/send/endpoint-health");
    EXPECT_EQ(HeaderValue(seen[0].head, "X-Norvane-Cluster-ID"), "cluster-9");
    EXPECT_EQ(HeaderValue(seen[0].head, "X-Norvane-Stack-Version"), "8.19.25");
    EXPECT_EQ(HeaderValue(seen[0].head, "Content-Type"), "application/json");
  }
}

TEST_F(EndpointHealthTest, AnswersAndMissingIdentitiesGiveTheirStatus) {
  struct Case {
    const char* name;
    int code;
    std::string cluster;
    std::string agent;
    int32_t result;
    size_t sent;
  };
  const std::vector<Case> cases = {
      {"204", 204, "cluster-9", "agent-9", 0, 1},
      {"299", 299, "cluster-9", "agent-9", 0, 1},
      {"400", 400, "cluster-9", "agent-9", StatusCode::HttpNon200, 1},
      {"no cluster", 200, "", "agent-9", StatusCode::RequestedFeatureIsNotConfigured, 0},
      {"no agent id", 200, "cluster-9", "", StatusCode::RequestedFeatureIsNotConfigured, 0},
  };
  for (const Case& c : cases) {
    AppliedPolicyState state = AppliedPolicyState::Get();
    state.clusterUuid = c.cluster;
    AppliedPolicyState::Set(state);
    AgentGlobals::Instance().AgentId.Set(c.agent);
    peer.SetReply(c.code, "bad \xc3\xa9 request");
    const size_t before = peer.server->Seen().size();
    LogCapture log({LogError});
    EXPECT_EQ(EndpointHealth::SendEvent(3).value, c.result) << c.name;
    EXPECT_EQ(peer.server->Seen().size() - before, c.sent) << c.name;
    const bool failed = c.result != 0;
    EXPECT_EQ(log.Count("Failed to send endpoint health telemetry"), failed ? 1u : 0u) << c.name;
    if (c.code == 400) {
      EXPECT_EQ(log.Count("Failure HTTP code: 400"), 1u);
      EXPECT_EQ(log.Count("bad ?? request"), 1u);
    }
  }
}

TEST_F(EndpointHealthTest, QaUrlAndCertificateReplaceTheDefaults) {
  // The host trusts nothing here: only the QA certificate lets the request through.
  Certificates::SetRootSources({{}, {}});
  Certificates::ClearSystemRoots();
  const std::string caFile = peer.dir.Put("qa-ca.pem", peer.caPem);
  struct Case {
    const char* name;
    std::string certificate;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"no certificate", "", false},
      {"certificate text", peer.caPem, true},
      {"certificate file", caFile, true},
  };
  for (const Case& c : cases) {
    EndpointHealth::Settings settings;
    settings.defaultUrl = "https://127.0.0.1:1/never";
    settings.qaUrl = [this] { return peer.server->Url() + "/qa/health"; };
    const std::string certificate = c.certificate;
    settings.qaCertificate = [certificate] { return certificate; };
    EndpointHealth::Configure(settings);
    const size_t before = peer.server->Seen().size();
    const StatusCode result = EndpointHealth::SendBegin();
    EXPECT_EQ(result == StatusCode::Success, c.sent) << c.name;
    const auto seen = peer.server->Seen();
    ASSERT_EQ(seen.size() - before, c.sent ? 1u : 0u) << c.name;
    if (c.sent) {
      EXPECT_EQ(seen.back().target, "/qa/health");
      EXPECT_EQ(HeaderValue(seen.back().head, "X-Norvane-Cluster-ID"), "cluster-9");
      EXPECT_EQ(HeaderValue(seen.back().head, "X-Norvane-Stack-Version"), "8.19.25");
    }
  }
}

TEST(EndpointHealthReasons, TextsAndNumbersMatch) {
  const std::vector<std::string> texts = {"system_crash",     "endpoint_crash", "reboot",
                                          "endpoint_restart", "policy_change",  "policy_failure",
                                          "cloud",            "telemetry_unreachable"};
  for (uint32_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(EndpointHealth::AbortReasonText(i), texts[i]);
    EXPECT_EQ(EndpointHealth::AbortReasonNumber(texts[i]), i);
  }
  EXPECT_STREQ(EndpointHealth::AbortReasonText(8), "system_crash");
  EXPECT_EQ(EndpointHealth::AbortReasonNumber("unknown"), 0u);
}

}  // namespace

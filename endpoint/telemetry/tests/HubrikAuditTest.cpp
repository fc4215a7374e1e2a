#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "CloudTestPeer.h"
#include "support/LogCapture.h"

namespace {

// An https URL on which nothing listens any more.
std::string ClosedAuditUrl(CloudTestPeer& peer) {
  auto gone = peer.AddServer([](const HttpSeen&) { return HttpReply{200, "", ""}; });
  return gone->Url();
}

class HubrikAuditTest : public ::testing::Test {
 protected:
  HubrikAuditTest() {
    previousAgentId = AgentGlobals::Instance().AgentId.Get();
    AgentGlobals::Instance().AgentId.Set("agent-7");
  }
  ~HubrikAuditTest() override { AgentGlobals::Instance().AgentId.Set(previousAgentId); }

  StatusCode Send(const std::vector<std::string>& hosts) {
    CloudServices::Environment environment = peer.Environment();
    environment.wallSeconds = [] { return int64_t{1714564800}; };  // 2024-05-01 12:00:00 UTC
    CloudServices cloud(environment);
    PolicyCloudServices settings = CloudSettingsFor(peer);
    settings.server.hosts = hosts;
    settings.server.accessApiKey = "audit-key-123";
    cloud.Configure(&settings);
    return cloud.SendUnenroll();
  }

  CloudTestPeer peer;
  std::string previousAgentId;
};

TEST_F(HubrikAuditTest, HostsAreTriedInTurnUntilOneAnswers) {
  struct Case {
    const char* name;
    std::vector<int> hosts;  // 0: nothing listens
    int32_t result;
    std::vector<size_t> asked;
  };
  const std::vector<Case> cases = {
      {"refused, refused, 200", {0, 0, 200}, 0, {0, 0, 1}},
      {"all 500", {500, 500, 500}, StatusCode::Unreachable, {1, 1, 1}},
      {"409 is known already", {409, 200}, 0, {1, 0}},
      {"401 tries no other host", {401, 200}, StatusCode::NotPermitted, {1, 0}},
      {"500 then 200", {500, 200}, 0, {1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<HttpTestServer>> servers;
    std::vector<std::string> urls;
    for (const int code : c.hosts) {
      if (code == 0) {
        servers.push_back(nullptr);
        urls.push_back(ClosedAuditUrl(peer));
        continue;
      }
      servers.push_back(peer.AddServer([code](const HttpSeen&) {
        return HttpReply{code, R"({"error":"scripted"})", ""};
      }));
      urls.push_back(servers.back()->Url());
    }
    LogCapture log({LogError, LogWarning, LogInfo, LogDebug, LogTrace});
    EXPECT_EQ(Send(urls).value, c.result) << c.name;
    for (size_t i = 0; i < servers.size(); ++i) {
      const size_t seen = servers[i] ? servers[i]->Seen().size() : 0;
      EXPECT_EQ(seen, c.asked[i]) << c.name << " host " << i;
    }
    EXPECT_EQ(log.Count("Hubrik has been notified about orphaned Zivededi"),
              c.result == 0 ? 1u : 0u)
        << c.name;
    EXPECT_EQ(log.Count("audit-key-123"), 0u) << c.name;
  }
}

TEST_F(HubrikAuditTest, RequestNamesTheAgentAndCarriesTheKeyAndTime) {
  auto server = peer.AddServer([](const HttpSeen&) { return HttpReply{200, "", ""}; });
  ASSERT_EQ(Send({server->Url()}), StatusCode::Success);
  const auto seen = server->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/hubrik/agents/agent-7/audit/unenroll");
  EXPECT_EQ(HeaderValue(seen[0].head, "Norvane-Api-Version"), "2023-06-01");
  EXPECT_EQ(HeaderValue(seen[0].head, "Authorization"), "ApiKey audit-key-123");
  EXPECT_EQ(HeaderValue(seen[0].head, "Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"reason":"orphaned","timestamp":"2024-05-01T12:00:00.0Z"})");
}

TEST_F(HubrikAuditTest, MissingHostsOrAgentIdSendNothing) {
  auto server = peer.AddServer([](const HttpSeen&) { return HttpReply{200, "", ""}; });
  EXPECT_EQ(Send({}), StatusCode::InvalidUrl);
  AgentGlobals::Instance().AgentId.Set("");
  EXPECT_EQ(Send({server->Url()}), StatusCode::InvalidState);
  EXPECT_TRUE(server->Seen().empty());
}

TEST_F(HubrikAuditTest, OversizedAnswerEndsTheCall) {
  auto big = peer.AddServer(
      [](const HttpSeen&) { return HttpReply{500, std::string(10485761, 'x'), ""}; });
  auto next = peer.AddServer([](const HttpSeen&) { return HttpReply{200, "", ""}; });
  LogCapture log({LogError});
  EXPECT_EQ(Send({big->Url(), next->Url()}), StatusCode::TooBig);
  EXPECT_EQ(log.Count("Audit API returned too much data"), 1u);
  EXPECT_TRUE(next->Seen().empty());
}

}  // namespace

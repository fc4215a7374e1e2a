#include <gtest/gtest.h>

#include <thread>

#include "TestHelpers.h"
#include "TestServer.h"
#include "Transport.h"

namespace trovex::norvanetransport {
namespace {

using namespace std::chrono_literals;
using testserver::Fault;
using testserver::Node;
using testserver::Server;
using trovex::testing::DeadAddress;
using trovex::testing::MustParse;

class CapturingDebugLogger : public DebuggingLogger {
 public:
  Error Logf(std::string_view text) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(text);
    return {};
  }
  bool Has(std::string_view prefix) {
    std::lock_guard lock(mutex);
    for (const auto& line : lines) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

Reply Get(Client& client, const std::string& path = "/") {
  HttpRequest request;
  request.url.path = path;
  return client.Perform(request);
}

bool IsLive(ConnectionPool& pool, const std::string& url) {
  for (const auto& c : PoolLists(pool).first) {
    if (c->URL.String() == url) return true;
  }
  return false;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = Server::Start();
    dead = DeadAddress();
    clock = std::make_shared<ManualClock>();
    debug = std::make_shared<CapturingDebugLogger>();
    SetSharedDebugLogger(debug);
  }
  void TearDown() override { SetSharedDebugLogger(nullptr); }

  std::shared_ptr<Client> NewClient(std::vector<std::string> urls, int maxRetries = 0) {
    Config config;
    for (const auto& u : urls) config.URLs.push_back(MustParse(u));
    config.Clock = clock;
    config.MaxRetries = maxRetries;
    auto client = New(config);
    EXPECT_TRUE(client.ok());
    return client.value();
  }

  std::unique_ptr<Server> server;
  std::string dead;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<CapturingDebugLogger> debug;
};

TEST_F(PoolTest, SingleNodeIsNeverMarkedDead) {
  auto client = NewClient({dead});
  Reply reply = Get(*client);
  EXPECT_TRUE(reply.error);
  EXPECT_TRUE(PoolLists(*client->Pool()).first.empty());  // not a status pool
  EXPECT_EQ(clock->PendingTimers(), 0u);
  EXPECT_FALSE(debug->Has("Removing"));
}

TEST_F(PoolTest, FailedNodeLeavesRotationAndComesBackAfterGrowingWaits) {
  auto client = NewClient({dead, server->Url()}, 1);
  auto pool = client->Pool();

  // Round robin starts with the first node, which fails; the retry goes to the other.
  Reply reply = Get(*client);
  EXPECT_FALSE(reply.error) << reply.error.Message();
  EXPECT_FALSE(IsLive(*pool, dead));
  EXPECT_TRUE(debug->Has("Removing " + dead + "..."));
  EXPECT_TRUE(debug->Has("Resurrect " + dead + " (failures=1, factor=0.0, timeout=1m0s) in 1m0s"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Get(*client).error);
  EXPECT_EQ(server->RequestCount(), 4u);

  clock->Advance(59s);
  EXPECT_FALSE(IsLive(*pool, dead));
  clock->Advance(1s);
  EXPECT_TRUE(IsLive(*pool, dead));
  EXPECT_TRUE(debug->Has("Resurrecting " + dead));

  // The second failure keeps the count: two minutes this time.
  for (int i = 0; i < 2 && IsLive(*pool, dead); ++i) (void)Get(*client);
  EXPECT_FALSE(IsLive(*pool, dead));
  EXPECT_TRUE(debug->Has("Resurrect " + dead + " (failures=2, factor=1.0, timeout=2m0s)"));
  clock->Advance(119s);
  EXPECT_FALSE(IsLive(*pool, dead));
  clock->Advance(1s);
  EXPECT_TRUE(IsLive(*pool, dead));
}

TEST_F(PoolTest, WaitStopsGrowingAtThirtyTwoMinutes) {
  auto pool = NewStatusConnectionPool({}, nullptr, nullptr, clock);
  auto connection = std::make_shared<Connection>();
  connection->URL = MustParse(dead);
  for (int failures = 1; failures <= 8; ++failures) {
    connection->IsDead = false;
    (void)pool->OnFailure(connection);
    int64_t minutes = std::min(1 << (failures - 1), 32);
    EXPECT_TRUE(debug->Has("Resurrect " + dead + " (failures=" + std::to_string(failures) + ", factor=" +
                           std::to_string(std::min(failures - 1, 5)) + ".0, timeout=" +
                           (minutes >= 60 ? "" : std::to_string(minutes) + "m0s")))
        << failures;
  }
}

TEST_F(PoolTest, AllDeadBringsBackTheLeastFailedAtOnce) {
  std::string dead2 = DeadAddress();
  auto client = NewClient({dead, dead2}, 1);
  Reply reply = Get(*client);
  EXPECT_TRUE(reply.error);
  auto pool = client->Pool();
  EXPECT_TRUE(PoolLists(*pool).first.empty());
  EXPECT_EQ(PoolLists(*pool).second.size(), 2u);

  auto next = pool->Next();
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next.value()->IsDead);
  EXPECT_EQ(PoolLists(*pool).first.size(), 1u);
  EXPECT_EQ(PoolLists(*pool).second.size(), 1u);

  clock->Advance(60s);
  EXPECT_TRUE(debug->Has("Already resurrected " + next.value()->URL.String()));
  EXPECT_EQ(PoolLists(*pool).first.size(), 2u);
}

TEST_F(PoolTest, NodeFailingAgainBeforeItsFirstTimerReturnsWithThatTimer) {
  auto pool = NewStatusConnectionPool({}, nullptr, nullptr, clock);
  auto connection = std::make_shared<Connection>();
  connection->URL = MustParse(dead);
  {
    // Put it into rotation the way the pool itself does after a failure.
    (void)pool->OnFailure(connection);
  }
  auto back = pool->Next();  // the only one: back at once
  ASSERT_TRUE(back.ok());
  clock->Advance(30s);
  (void)pool->OnFailure(connection);  // second failure: its own timer is 120 s
  EXPECT_TRUE(PoolLists(*pool).first.empty());
  clock->Advance(30s);  // the first timer, 60 s after the first failure
  EXPECT_EQ(PoolLists(*pool).first.size(), 1u);
}

TEST_F(PoolTest, SuccessOnADeadNodeMakesItHealthy) {
  auto pool = NewStatusConnectionPool({}, nullptr, nullptr, clock);
  auto connection = std::make_shared<Connection>();
  connection->URL = MustParse(server->Url());
  (void)pool->OnFailure(connection);
  (void)pool->OnFailure(connection);  // already removed
  EXPECT_TRUE(debug->Has("Already removed " + server->Url()));
  EXPECT_EQ(connection->Failures, 1);
  (void)pool->OnSuccess(connection);
  EXPECT_FALSE(connection->IsDead);
  EXPECT_EQ(connection->Failures, 0);
  EXPECT_EQ(connection->DeadSince, Clock::TimePoint{});
  EXPECT_EQ(PoolLists(*pool).first.size(), 1u);
  EXPECT_TRUE(PoolLists(*pool).second.empty());
  EXPECT_EQ(connection->String(), "<" + server->Url() + "> dead=false failures=0");
}

TEST_F(PoolTest, RoundRobinStartsWithTheFirstNode) {
  std::vector<ConnectionPtr> connections;
  for (int i = 0; i < 3; ++i) {
    connections.push_back(std::make_shared<Connection>());
    connections.back()->Name = std::to_string(i);
  }
  auto selector = NewRoundRobinSelector();
  std::string order;
  for (int i = 0; i < 5; ++i) order += selector->Select(connections).value()->Name;
  EXPECT_EQ(order, "01201");
}

TEST_F(PoolTest, PasswordsNeverReachDebugLines) {
  std::string url = "http://carol:pa55word@" + dead.substr(7);
  auto client = NewClient({url, server->Url()}, 1);
  (void)Get(*client);
  ASSERT_TRUE(debug->Has("Removing http://carol:xxxxx@"));
  for (const auto& line : debug->lines) EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
}

class DiscoveryTest : public PoolTest {};

TEST_F(DiscoveryTest, MasterOnlyNodesAreSkippedAndPublishAddressesParsed) {
  server->SetNodes({
      {"n1", "data-1", {"data", "master"}, "trovex-1.local/127.0.0.1:9201"},
      {"n2", "master-1", {"master"}, "127.0.0.2:9202"},
      {"n3", "ingest-1", {"ingest"}, "127.0.0.3:9203"},
  });
  auto client = NewClient({server->Url()});
  ASSERT_FALSE(client->DiscoverNodes());
  auto lists = PoolLists(*client->Pool());
  std::vector<std::string> urls;
  for (const auto& c : lists.first) urls.push_back(c->URL.String() + " " + c->ID + " " + c->Name);
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.3:9203 n3 ingest-1", "http://trovex-1.local:9201 n1 data-1"}));
  EXPECT_TRUE(debug->Has("Discovered node [master-1]; http://127.0.0.2:9202; roles=[master]; [SKIP]"));
  EXPECT_TRUE(debug->Has("Discovered node [data-1]; http://trovex-1.local:9201; roles=[data master]\n"));
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/_nodes/http");
}

TEST_F(DiscoveryTest, OneUsableNodeGivesASingleNodePoolThatKeepsWorking) {
  server->SetNodes({{"n1", "only", {"data"}, "127.0.0.1:" + std::to_string(server->Port())}});
  auto client = NewClient({server->Url(), dead});
  ASSERT_FALSE(client->DiscoverNodes());
  EXPECT_TRUE(PoolLists(*client->Pool()).first.empty());
  EXPECT_EQ(client->Pool()->URLs().size(), 1u);
  EXPECT_FALSE(Get(*client).error);
}

TEST_F(DiscoveryTest, FailuresLeaveThePoolUnchanged) {
  auto client = NewClient({server->Url(), server->Url() + "/"});
  auto before = client->Pool();
  server->InjectFault(Fault::Status(503, 1, "{\"down\":true}"));
  Error err = client->DiscoverNodes();
  EXPECT_EQ(err.Message(), "discovery: get nodes: server error: 503 Service Unavailable: {\"down\":true}");
  EXPECT_TRUE(debug->Has("Error getting nodes info: server error: 503"));
  server->InjectFault(Fault::Status(201, 1, "{}"));
  EXPECT_TRUE(client->DiscoverNodes().Message().starts_with("discovery: get nodes: server error: 201"));
  server->InjectFault(Fault::Status(200, 1, "{\"cluster_name\":\"x\"}"));
  EXPECT_TRUE(client->DiscoverNodes());
  EXPECT_EQ(client->Pool(), before);
}

TEST_F(DiscoveryTest, IntervalSchedulesDiscoveryAgainAndAgain) {
  server->SetNodes({{"n1", "a", {"data"}, "127.0.0.1:" + std::to_string(server->Port())},
                    {"n2", "b", {"data"}, "127.0.0.1:" + std::to_string(server->Port())}});
  Config config;
  config.URLs = {MustParse(server->Url())};
  config.Clock = clock;
  config.DiscoverNodesInterval = 5min;
  auto client = New(config).value();
  auto waitForRequests = [&](size_t n, int tries = 500) {
    for (int i = 0; i < tries && server->RequestCount() < n; ++i) std::this_thread::sleep_for(10ms);
    return server->RequestCount();
  };
  clock->Advance(4min);
  EXPECT_EQ(waitForRequests(1, 20), 0u);
  clock->Advance(1min);
  EXPECT_EQ(waitForRequests(1), 1u);
  clock->Advance(5min);
  EXPECT_EQ(waitForRequests(2), 2u);
  for (int i = 0; i < 500 && PoolLists(*client->Pool()).first.size() != 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(PoolLists(*client->Pool()).first.size(), 2u);
}

}  // namespace
}  // namespace trovex::norvanetransport

#include "TrovexClient.h"

#include <gtest/gtest.h>

#include "OutputState.h"
#include "ProxySettings.h"
#include "StringLib.h"
#include "TestServer.h"
#include "support/LogCapture.h"

namespace {

using trovex::testserver::Fault;
using trovex::testserver::Server;

std::shared_ptr<Comms::DataStreamDocument> Doc(const std::string& id, size_t padding = 0,
                                               const std::string& index = "logs-endpoint") {
  auto document = std::make_shared<Comms::DataStreamDocument>();
  document->index = index;
  document->id = id;
  document->document = "{\"n\":\"" + id + "\",\"pad\":\"" + std::string(padding, 'x') + "\"}";
  document->rejected = false;
  document->is_event = true;
  return document;
}

std::vector<std::string> Ids(const Comms::DocumentList& list) {
  std::vector<std::string> ids;
  for (const auto& document : list) ids.push_back(document->id);
  return ids;
}

std::string EncodedOf(const std::string& key) {
  std::string encoded;
  StringLib::Base64EncodeTo(key, encoded);
  return encoded;
}

Comms::DocumentList Docs(size_t count) {
  Comms::DocumentList list;
  for (size_t i = 0; i < count; ++i) list.push_back(Doc("id-" + std::to_string(i)));
  return list;
}

class TrovexClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(trovex::testserver::Options options) {
    server_ = Server::Start(std::move(options));
    state_.maxResponseSize.store(104857600);
    settings_.hosts = {server_->Url(), server_->Url()};
  }

  std::shared_ptr<Comms::TrovexClient> Client(const TlsConfig& tls = {}) {
    auto http = HttpClientFactory::Create();
    http->Transport().proxyTable = &proxies_;
    auto client = std::make_shared<Comms::TrovexClient>(settings_, tls, state_, http);
    EXPECT_EQ(client->ConfigureStatus(), 0);
    return client;
  }

  ProxySettings proxies_;
  Comms::OutputState state_;
  Comms::TrovexSettings settings_;
  std::unique_ptr<Server> server_;
};

TEST_F(TrovexClientTest, BulkBodyIsGzippedNdjsonCutAtTheBatchSize) {
  settings_.bulkMaxSize = 4;
  auto client = Client();
  EXPECT_EQ(client->BatchSize(), 4u);
  auto pending = Docs(10);
  pending[0]->index = "logs-\"q\"";
  Comms::DocumentList sent;
  std::string mark;
  LogCapture logs;
  ASSERT_EQ(client->Send(pending, sent, mark), 0);
  EXPECT_EQ(Ids(sent), (std::vector<std::string>{"id-0", "id-1", "id-2", "id-3"}));
  EXPECT_EQ(pending.size(), 6u);
  EXPECT_EQ(mark, "id-3");
  EXPECT_EQ(logs.Count("batch size has reached bulk_max_size (4)"), 1u);
  EXPECT_EQ(logs.Count("Sent 3 documents to logs-endpoint"), 1u);

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& bulk = requests[0];
  EXPECT_EQ(bulk.method, "POST");
  EXPECT_EQ(bulk.path, "/_bulk");
  EXPECT_EQ(bulk.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(bulk.Header("Content-Type"), "application/x-ndjson");
  std::string expected = "{\"create\":{\"_index\":\"logs-\\\"q\\\"\"}}\n" + sent[0]->document + "\n";
  for (size_t i = 1; i < 4; ++i)
    expected += "{\"create\":{\"_index\":\"logs-endpoint\"}}\n" + sent[i]->document + "\n";
  EXPECT_EQ(bulk.body, expected);
  EXPECT_EQ(server_->DocumentCount("logs-endpoint"), 3u);
}

TEST_F(TrovexClientTest, BodiesStopBeforeFiveMebibytesButALoneDocumentGoesWhole) {
  const size_t big = 6 * 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<size_t> paddings;
    size_t sent;
  };
  const Case cases[] = {
      {"lone oversized", {big}, 1},
      {"oversized first, small waits", {big, 10}, 1},
      {"small then one that crosses the cut", {10, Comms::TrovexClient::kMaxBulkBytes - 100}, 1},
      {"small ones fit", {10, 10, 10}, 3},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Comms::DocumentList pending;
    for (size_t i = 0; i < c.paddings.size(); ++i)
      pending.push_back(Doc("id-" + std::to_string(i), c.paddings[i]));
    Comms::DocumentList sent;
    std::string mark;
    ASSERT_EQ(client->Send(pending, sent, mark), 0);
    EXPECT_EQ(sent.size(), c.sent);
    EXPECT_EQ(pending.size(), c.paddings.size() - c.sent);
  }
}

TEST_F(TrovexClientTest, ItemAnswersDeliverDeferOrDropEachDocument) {
  auto client = Client();
  auto pending = Docs(4);
  server_->SetBulkItemStatuses({201, 429, 400, 201});
  Comms::DocumentList sent;
  std::string mark;
  LogCapture logs;
  ASSERT_EQ(client->Send(pending, sent, mark), 0);
  EXPECT_EQ(Ids(sent), (std::vector<std::string>{"id-0", "id-3"}));
  EXPECT_EQ(Ids(pending), (std::vector<std::string>{"id-1"}));
  // The deferred event keeps the mark below it, whatever was acknowledged after it.
  EXPECT_EQ(mark, "id-0");
  EXPECT_EQ(logs.Count("Dropping rejected document: ({\"n\":\"id-2\""), 1u);
  EXPECT_EQ(logs.Count("status (429)"), 1u);
  EXPECT_EQ(client->CurrentHostIndex(), 1u);

  // Only deferrals: nothing moves, the host stays, and the next pass delivers it.
  server_->SetBulkItemStatuses({429});
  sent.clear();
  ASSERT_EQ(client->Send(pending, sent, mark), 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_EQ(mark, "id-0");
  EXPECT_EQ(client->CurrentHostIndex(), 1u);
  ASSERT_EQ(client->Send(pending, sent, mark), 0);
  EXPECT_EQ(Ids(sent), (std::vector<std::string>{"id-1"}));
  // The mark rises only with what this pass delivered.
  EXPECT_EQ(mark, "id-1");
}

TEST_F(TrovexClientTest, DocumentsWithoutAnItemStayPending) {
  auto client = Client();
  auto pending = Docs(3);
  server_->SetBulkItemStatuses({201, 429});
  server_->InjectFault(Fault::ShortBulk(1));
  Comms::DocumentList sent;
  std::string mark;
  ASSERT_EQ(client->Send(pending, sent, mark), 0);
  EXPECT_EQ(Ids(sent), (std::vector<std::string>{"id-0"}));
  EXPECT_EQ(Ids(pending), (std::vector<std::string>{"id-1", "id-2"}));
}

TEST_F(TrovexClientTest, BulkAnswersThatFailTheBatch) {
  struct Case {
    const char* name;
    int http;
    std::string body;
    int32_t result;
    size_t sent;
    const char* logged;
  };
  const Case cases[] = {
      {"errors false without items", 200, "{\"errors\":false}", 0, 3, nullptr},
      {"no errors member", 200, "{\"took\":1}", StatusCode::NotFound, 0, nullptr},
      {"not json", 200, "nope", -1, 0, "Failed to parse response json : nope"},
      {"too many requests", 429, "{}", StatusCode::TooManyRequests, 0,
       "Trovex bulk api failed: HTTP 429 Too Many Requests"},
      {"unavailable", 503, "{\"why\":\"down\"}", StatusCode::HttpNon200, 0,
       "Trovex bulk api failed: HTTP Status Code (503): {\"why\":\"down\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client();
    server_->InjectFault(Fault::Status(c.http, 1, c.body).On("POST"));
    auto pending = Docs(3);
    Comms::DocumentList sent;
    std::string mark;
    LogCapture logs;
    const StatusCode result = client->Send(pending, sent, mark);
    if (c.result == -1) {
      EXPECT_NE(result, 0);
    } else {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(sent.size(), c.sent);
    EXPECT_EQ(pending.size(), 3 - c.sent);
    EXPECT_EQ(client->CurrentHostIndex(), c.result == 0 ? 0u : 1u);
    if (c.logged) {
      EXPECT_EQ(logs.Count(c.logged), 1u);
    }
    // A readable answer leaves the connection trusted, a failed request does not.
    const size_t before = server_->RequestCount();
    int32_t alive = 0;
    EXPECT_TRUE(client->IsAlive(alive));
    const bool readable = c.http == 200 && c.result != -1;
    EXPECT_EQ(server_->RequestCount() - before, readable ? 0u : 1u);
  }
}

TEST_F(TrovexClientTest, AliveAndHealthChecks) {
  struct Case {
    const char* name;
    int http;
    std::string rootBody;
    std::string health;
    bool withHealth;
    int32_t result;
  };
  const Case cases[] = {
      {"root only", 200, "", "red", false, 0},
      {"green", 200, "", "green", true, 0},
      {"yellow passes", 200, "", "yellow", true, 0},
      {"red", 200, "", "red", true, StatusCode::HealthStatusError},
      {"wrong tagline", 200, "{\"tagline\":\"You Know, for Search\"}", "green", true,
       StatusCode::InvalidResponseBody},
      {"tagline not a string", 200, "{\"tagline\":7}", "green", false,
       StatusCode::InvalidResponseBody},
      {"too many requests", 429, "{}", "green", false, StatusCode::TooManyRequests},
      {"server error", 500, "{}", "green", false, StatusCode::HttpNon200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearFaults();
    server_->SetHealthStatus(c.health);
    if (!c.rootBody.empty()) server_->InjectFault(Fault::Status(c.http, 1, c.rootBody).On("GET"));
    auto client = Client();
    int64_t http = 0;
    int64_t transfer = 0;
    std::string body;
    EXPECT_EQ(client->CheckAlive(http, transfer, body, c.withHealth), c.result);
    EXPECT_EQ(http, c.http);
  }
}

TEST_F(TrovexClientTest, AFailedAliveTestMovesToTheNextHostAndASuccessIsTrusted) {
  auto client = Client();
  EXPECT_EQ(client->HostCount(), 2u);
  server_->InjectFault(Fault::Status(500, 3).On("GET"));
  for (size_t expected : {1u, 0u, 1u}) {
    uint64_t http = 0;
    EXPECT_FALSE(client->IsAlive(http));
    EXPECT_EQ(http, 500u);
    EXPECT_EQ(client->CurrentHostIndex(), expected);
  }
  int32_t status = -1;
  EXPECT_TRUE(client->IsAlive(status));
  EXPECT_EQ(status, 0);
  const size_t before = server_->RequestCount();
  EXPECT_TRUE(client->IsAlive(status));
  EXPECT_EQ(server_->RequestCount(), before);
}

TEST_F(TrovexClientTest, CredentialsReachTheServerButNeverTheLog) {
  server_->Stop();
  trovex::testserver::Options options;
  options.users = {{"shipper", "pa55-w0rd-secret"}};
  Start(options);
  settings_.username = "shipper";
  settings_.password = "pa55-w0rd-secret";
  LogCapture logs;
  auto client = Client();
  int32_t status = -1;
  EXPECT_TRUE(client->IsAlive(status));
  auto pending = Docs(1);
  Comms::DocumentList sent;
  std::string mark;
  EXPECT_EQ(client->Send(pending, sent, mark), 0);
  EXPECT_EQ(sent.size(), 1u);
  std::string basic;
  StringLib::Base64EncodeTo("shipper:pa55-w0rd-secret", basic);
  EXPECT_GT(logs.Lines().size(), 0u);
  EXPECT_EQ(logs.Count("pa55-w0rd-secret"), 0u);
  EXPECT_EQ(logs.Count(basic), 0u);
}

TEST_F(TrovexClientTest, TlsAndApiKeyAgainstAServerThatAsksForBoth) {
  const trovex::testserver::Pki pki = trovex::testserver::MakePki();
  const trovex::testserver::Pki stranger = trovex::testserver::MakePki("stranger CA");
  const std::string key = "key-id:very-secret-key";
  const std::string encoded = EncodedOf(key);
  server_->Stop();
  trovex::testserver::Options options;
  options.certChainPem = pki.leafCertPem + pki.caCertPem;
  options.keyPem = pki.leafKeyPem;
  options.apiKeys = {encoded};
  Start(options);
  ASSERT_EQ(server_->Url().rfind("https://", 0), 0u);

  struct Case {
    const char* name;
    const std::string* ca;  // trusted besides the host's roots; null: none
    std::string apiKey;
    bool delivered;
    uint64_t http;  // of the alive test
  };
  const Case cases[] = {
      {"trusted, right key", &pki.caCertPem, key, true, 200},
      {"trusted, wrong key", &pki.caCertPem, "key-id:guessed", false, 401},
      {"trusted, no key", &pki.caCertPem, "", false, 401},
      {"server not trusted", &stranger.caCertPem, key, false, 0},
      {"host roots only", nullptr, key, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    TlsConfig tls;
    tls.enabled = true;
    if (c.ca) {
      ASSERT_EQ(tls.LoadCaBundle(*c.ca), 0);
    }
    settings_.apiKey = c.apiKey;
    LogCapture logs;
    auto client = Client(tls);
    uint64_t http = 0;
    EXPECT_EQ(client->IsAlive(http), c.delivered);
    EXPECT_EQ(http, c.http);
    auto pending = Docs(2);
    Comms::DocumentList sent;
    std::string mark;
    const StatusCode status = client->Send(pending, sent, mark);
    EXPECT_EQ(status == StatusCode::Success, c.delivered) << StatusCode::GetName(status);
    EXPECT_EQ(sent.size(), c.delivered ? 2u : 0u);
    const auto requests = server_->Requests();
    if (c.http == 0) {
      EXPECT_TRUE(requests.empty()) << "no request passes a refused handshake";
    }
    for (const auto& request : requests) {
      EXPECT_TRUE(request.tls);
      EXPECT_EQ(request.Header("Authorization"),
                c.apiKey.empty() ? std::string() : "ApiKey " + EncodedOf(c.apiKey));
    }
    EXPECT_EQ(logs.Count("very-secret-key"), 0u);
    EXPECT_EQ(logs.Count(encoded), 0u);
  }
  EXPECT_EQ(server_->DocumentCount("logs-endpoint"), 2u);
}

TEST_F(TrovexClientTest, ServerlessSendsTheVendorMediaType) {
  settings_.serverless = true;
  auto client = Client();
  auto pending = Docs(1);
  Comms::DocumentList sent;
  std::string mark;
  ASSERT_EQ(client->Send(pending, sent, mark), 0);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Accept"), "application/vnd.trovex+json;compatible-with=8");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/vnd.trovex+json;compatible-with=8");
}

TEST(TrovexClientCreate, NoHostsGiveNoClient) {
  Comms::OutputState state;
  EXPECT_EQ(Comms::TrovexClient::Create({}, TlsConfig{}, state), nullptr);
  Comms::TrovexSettings settings;
  settings.hosts = {"http://127.0.0.1:9"};
  auto client = Comms::TrovexClient::Create(settings, TlsConfig{}, state);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Type(), Comms::OutputType::Trovex);
  EXPECT_EQ(client->Name(), "Trovex");
}

}  // namespace

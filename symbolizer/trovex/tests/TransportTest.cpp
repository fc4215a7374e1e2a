#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "TestServer.h"
#include "Transport.h"

namespace trovex::norvanetransport {
namespace {

using testserver::Fault;
using testserver::Server;
using trovex::testing::DeadAddress;
using trovex::testing::MustParse;

HttpRequest NewRequest(const std::string& method, const std::string& path, const char* body = nullptr) {
  HttpRequest request;
  request.method = method;
  request.url.path = path;
  if (body) request.body = MakeBody(body);
  return request;
}

std::shared_ptr<Client> MustNew(Config config) {
  auto client = New(std::move(config));
  EXPECT_TRUE(client.ok()) << client.error().Message();
  return client.ok() ? client.value() : nullptr;
}

std::string BodyOf(const Reply& reply) {
  if (!reply.response || !reply.response->body) return "";
  auto all = ReadAll(*reply.response->body);
  return all.ok() ? all.value() : "<read error>";
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { server = Server::Start(); }
  Config Base() {
    Config config;
    config.UserAgent = "test-agent/1";
    config.URLs = {MustParse(server->Url())};
    return config;
  }
  std::unique_ptr<Server> server;
};

TEST_F(TransportTest, RetriedStatusesGetFourAttemptsAndTheLastAnswerIntact) {
  for (int status : {502, 503, 504}) {
    server->ClearRequests();
    server->InjectFault(Fault::Status(status, -1, "busy-" + std::to_string(status)));
    auto client = MustNew(Base());
    auto request = NewRequest("GET", "/");
    Reply reply = client->Perform(request);
    EXPECT_FALSE(reply.error) << reply.error.Message();
    ASSERT_TRUE(reply.response);
    EXPECT_EQ(reply.response->statusCode, status);
    EXPECT_EQ(BodyOf(reply), "busy-" + std::to_string(status));
    EXPECT_EQ(server->RequestCount(), 4u) << status;
    server->ClearFaults();
    server = Server::Start();
  }
}

TEST_F(TransportTest, OtherStatusesAndDisabledRetriesTakeOneAttempt) {
  struct Case {
    int status;
    bool disableRetry;
  } cases[] = {{429, false}, {500, false}, {401, false}, {503, true}};
  for (const auto& c : cases) {
    auto before = server->RequestCount();
    server->InjectFault(Fault::Status(c.status, -1));
    auto config = Base();
    config.DisableRetry = c.disableRetry;
    auto client = MustNew(config);
    auto request = NewRequest("POST", "/_bulk", "{}\n");
    Reply reply = client->Perform(request);
    ASSERT_TRUE(reply.response);
    EXPECT_EQ(reply.response->statusCode, c.status);
    EXPECT_EQ(server->RequestCount() - before, 1u) << c.status;
    server->ClearFaults();
  }
}

TEST_F(TransportTest, MaxRetriesAndBackoffAttemptNumbers) {
  server->InjectFault(Fault::Status(503, -1));
  auto config = Base();
  config.MaxRetries = 5;
  std::vector<int> attempts;
  config.RetryBackoff = [&](int attempt) {
    attempts.push_back(attempt);
    return std::chrono::milliseconds(1);
  };
  auto client = MustNew(config);
  auto request = NewRequest("GET", "/");
  Reply reply = client->Perform(request);
  EXPECT_EQ(server->RequestCount(), 6u);
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(TransportTest, ContextEndingDuringBackoffReturnsItsErrorAndTheLastResponse) {
  server->InjectFault(Fault::Status(502, -1));
  auto config = Base();
  config.RetryBackoff = [](int) { return std::chrono::seconds(30); };
  auto client = MustNew(config);
  auto request = NewRequest("GET", "/");
  // Long enough for the first exchange on a loaded machine, far shorter than the backoff.
  request.ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
  auto start = std::chrono::steady_clock::now();
  Reply reply = client->Perform(request);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(reply.error.Is(ErrorKind::DeadlineExceeded)) << reply.error.Message();
  ASSERT_TRUE(reply.response);
  EXPECT_EQ(reply.response->statusCode, 502);
  EXPECT_EQ(server->RequestCount(), 1u);
}

TEST_F(TransportTest, TransportErrorsAreRetriedUnlessRetryOnErrorRefuses) {
  server->InjectFault(Fault::Drop(2));
  auto client = MustNew(Base());
  auto request = NewRequest("POST", "/idx/_doc", "{\"a\":1}");
  Reply reply = client->Perform(request);
  EXPECT_FALSE(reply.error) << reply.error.Message();
  ASSERT_TRUE(reply.response);
  EXPECT_EQ(reply.response->statusCode, 201);
  EXPECT_EQ(server->RequestCount(), 3u);
  EXPECT_EQ(server->Requests().back().body, "{\"a\":1}");

  server->InjectFault(Fault::Drop(1));
  auto config = Base();
  int asked = 0;
  config.RetryOnError = [&](HttpRequest&, const Error&) {
    ++asked;
    return false;
  };
  auto strict = MustNew(config);
  auto second = NewRequest("GET", "/");
  reply = strict->Perform(second);
  EXPECT_TRUE(reply.error);
  EXPECT_FALSE(reply.response);
  EXPECT_EQ(asked, 1);
}

TEST_F(TransportTest, NoUrlMeansNoConnection) {
  Config config;
  auto client = MustNew(config);
  auto request = NewRequest("GET", "/");
  Reply reply = client->Perform(request);
  EXPECT_EQ(reply.error.Message(), "cannot get connection: no connection available");
}

TEST_F(TransportTest, CredentialPrecedence) {
  std::string url = server->Url();
  std::string withUser = "http://alice:s3cret@" + url.substr(7);
  std::string userOnly = "http://alice@" + url.substr(7);
  struct Case {
    const char* name;
    std::string url;
    std::string requestAuth;
    std::string apiKey, token, user, password;
    std::string expected;
  } cases[] = {
      {"request header kept", withUser, "Custom xyz", "key", "", "", "", "Custom xyz"},
      {"url user wins over api key", withUser, "", "key", "tok", "bob", "pw", "Basic YWxpY2U6czNjcmV0"},
      {"url user without password", userOnly, "", "key", "", "", "", "Basic YWxpY2U6"},
      {"api key over token", url, "", "key", "tok", "bob", "pw", "APIKey key"},
      {"token over basic", url, "", "", "tok", "bob", "pw", "Bearer tok"},
      {"basic", url, "", "", "", "bob", "pw", "Basic Ym9iOnB3"},
      {"user without password sends none", url, "", "", "", "bob", "", ""},
  };
  for (const auto& c : cases) {
    server->ClearRequests();
    Config config;
    config.URLs = {MustParse(c.url)};
    config.APIKey = c.apiKey;
    config.ServiceToken = c.token;
    config.Username = c.user;
    config.Password = c.password;
    auto client = MustNew(config);
    auto request = NewRequest("GET", "/");
    if (!c.requestAuth.empty()) request.header.Set("Authorization", c.requestAuth);
    Reply reply = client->Perform(request);
    ASSERT_FALSE(reply.error) << c.name << ": " << reply.error.Message();
    ASSERT_EQ(server->Requests().size(), 1u);
    EXPECT_EQ(server->Requests()[0].Header("Authorization"), c.expected) << c.name;
    EXPECT_EQ(server->Requests()[0].HeaderCount("Authorization"), c.expected.empty() ? 0u : 1u) << c.name;
  }
}

TEST_F(TransportTest, UserAgentAndGlobalHeaders) {
  auto config = Base();
  config.GlobalHeader.Add("x-norvane-product-origin", "symbolizer");
  auto client = MustNew(config);
  auto request = NewRequest("GET", "/");
  request.header.Set("User-Agent", "replaced");
  (void)client->Perform(request);

  config.GlobalHeader.Set("User-Agent", "global-agent");
  auto overriding = MustNew(config);
  auto second = NewRequest("GET", "/");
  (void)overriding->Perform(second);

  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("User-Agent"), "test-agent/1");
  EXPECT_EQ(requests[0].Header("X-Norvane-Product-Origin"), "symbolizer");
  EXPECT_EQ(requests[1].Header("User-Agent"), "global-agent");
  EXPECT_EQ(requests[1].HeaderCount("User-Agent"), 1u);
}

TEST_F(TransportTest, GzipBodiesAreReplayedOnRetry) {
  std::string payload;
  for (int i = 0; i < 200; ++i) payload += "{\"index\":{}}\n{\"frame\":" + std::to_string(i) + "}\n";
  for (bool pooled : {false, true}) {
    server->ClearRequests();
    server->InjectFault(Fault::Status(503, 1));
    auto config = Base();
    config.CompressRequestBody = true;
    config.PoolCompressor = pooled;
    auto client = MustNew(config);
    for (int round = 0; round < 2; ++round) {
      auto request = NewRequest("POST", "/idx/_bulk", payload.c_str());
      Reply reply = client->Perform(request);
      ASSERT_FALSE(reply.error) << reply.error.Message();
      EXPECT_EQ(reply.response->statusCode, 200);
      EXPECT_EQ(request.header.Get("Content-Encoding"), "gzip");
    }
    auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
      EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
      EXPECT_EQ(r.body, payload);
      EXPECT_EQ(std::to_string(r.wireBodySize), r.Header("Content-Length"));
      EXPECT_LT(r.wireBodySize, payload.size() / 4);
    }
    EXPECT_EQ(requests[0].wireBodySize, requests[1].wireBodySize);
  }
}

TEST_F(TransportTest, CompressionLevels) {
  auto config = Base();
  config.CompressRequestBody = true;
  config.CompressRequestBodyLevel = 42;
  auto broken = MustNew(config);
  auto request = NewRequest("POST", "/_bulk", "{}\n");
  Reply reply = broken->Perform(request);
  EXPECT_FALSE(reply.response);
  EXPECT_TRUE(reply.error.Message().starts_with("failed setting up up compress request body (level 42): "))
      << reply.error.Message();
  EXPECT_EQ(server->RequestCount(), 0u);

  config.CompressRequestBodyLevel = 1;
  auto fast = MustNew(config);
  auto second = NewRequest("POST", "/_bulk", "{\"delete\":{\"_index\":\"i\",\"_id\":\"1\"}}\n");
  reply = fast->Perform(second);
  EXPECT_FALSE(reply.error);
  EXPECT_EQ(server->Requests().at(0).body, "{\"delete\":{\"_index\":\"i\",\"_id\":\"1\"}}\n");
}

TEST_F(TransportTest, PathPrefixIsAddedOncePerAttempt) {
  server->InjectFault(Fault::Status(504, 2));
  auto config = Base();
  config.URLs = {MustParse(server->Url() + "/p")};
  auto client = MustNew(config);
  auto request = NewRequest("POST", "/_bulk", "{}\n");
  (void)client->Perform(request);
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.path, "/p/_bulk");
}

TEST_F(TransportTest, ConfigurationErrorsOfNew) {
  auto config = Base();
  config.CACert = std::string("not a certificate");
  auto noCert = New(config);
  ASSERT_FALSE(noCert.ok());
  EXPECT_EQ(noCert.error().Message(), "unable to add CA certificate");

  struct Other : RoundTripper {
    Reply RoundTrip(HttpRequest&) override { return {}; }
  };
  config.Transport = std::make_shared<Other>();
  auto other = New(config);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Message().starts_with("unable to set CA certificate for transport of type *"))
      << other.error().Message();
  EXPECT_NE(other.error().Message().find("Other"), std::string::npos);
}

TEST_F(TransportTest, MetricsCountRequestsFailuresAndStatuses) {
  server->InjectFault(Fault::Status(503, 1));
  auto config = Base();
  config.EnableMetrics = true;
  auto client = MustNew(config);
  auto request = NewRequest("GET", "/");
  (void)client->Perform(request);
  auto metrics = client->GetMetrics();
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->requests, 1);
  EXPECT_EQ(metrics->failures, 0);
  EXPECT_EQ(metrics->responses[503], 1);
  EXPECT_EQ(metrics->responses[200], 1);
}

TEST_F(TransportTest, CredentialsStayOutOfErrorTexts) {
  Config config;
  config.URLs = {MustParse("http://alice:hunter2@" + DeadAddress().substr(7))};
  config.APIKey = "topsecretkey";
  config.MaxRetries = 1;
  auto client = MustNew(config);
  auto request = NewRequest("GET", "/");
  Reply reply = client->Perform(request);
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error.Message().find("hunter2"), std::string::npos) << reply.error.Message();
  EXPECT_EQ(reply.error.Message().find("topsecretkey"), std::string::npos);
  EXPECT_EQ(reply.error.Message().find("alice"), std::string::npos);
}

struct RecordingLogger : Logger {
  bool requestBodies = false;
  bool responseBodies = false;
  std::vector<std::string> lines;
  Error LogRoundTrip(HttpRequest& request, HttpResponse& response, const Error& error, Clock::TimePoint,
                     std::chrono::nanoseconds) override {
    std::string body = request.body ? ReadAll(*request.body).value() : "";
    std::string answer = response.body ? ReadAll(*response.body).value() : "";
    lines.push_back(request.method + " " + request.url.path + " [" + body + "] " + std::to_string(response.statusCode) +
                    " [" + answer + "]" + (error ? " error" : ""));
    return {};
  }
  bool RequestBodyEnabled() override { return requestBodies; }
  bool ResponseBodyEnabled() override { return responseBodies; }
};

TEST_F(TransportTest, LoggerSeesBodiesAndTheCallerStillReadsThem) {
  auto logger = std::make_shared<RecordingLogger>();
  logger->requestBodies = true;
  logger->responseBodies = true;
  auto config = Base();
  config.DisableRetry = true;
  config.Logger = logger;
  auto client = MustNew(config);
  auto request = NewRequest("PUT", "/i/_doc/1", "{\"a\":1}");
  Reply reply = client->Perform(request);
  ASSERT_FALSE(reply.error);
  ASSERT_EQ(logger->lines.size(), 1u);
  EXPECT_EQ(logger->lines[0].substr(0, 25), "PUT /i/_doc/1 [{\"a\":1}] 2");
  EXPECT_NE(logger->lines[0].find("\"result\":\"created\""), std::string::npos) << logger->lines[0];
  EXPECT_NE(BodyOf(reply).find("\"result\":\"created\""), std::string::npos);
  EXPECT_EQ(server->Requests().at(0).body, "{\"a\":1}");

  Config none;
  none.Logger = logger;
  auto nowhere = MustNew(none);
  auto lost = NewRequest("GET", "/");
  EXPECT_EQ(nowhere->Perform(lost).error.Message(), "cannot get connection: no connection available");
  EXPECT_EQ(logger->lines.back(), "GET / [] 0 [] error");
}

struct CountingInstrumentation : Instrumentation {
  int responses = 0;
  void AfterRequest(HttpRequest&, std::string_view, std::string_view) override {}
  void AfterResponse(const ContextPtr& ctx, HttpResponse&) override {
    EXPECT_TRUE(ctx);
    ++responses;
  }
  void BeforeRequest(HttpRequest&, std::string_view) override {}
  void Close(const ContextPtr&) override {}
  void RecordError(const ContextPtr&, const Error&) override {}
  void RecordPathPart(const ContextPtr&, std::string_view, std::string_view) override {}
  std::shared_ptr<Body> RecordRequestBody(const ContextPtr&, std::string_view, const std::shared_ptr<Body>&) override {
    return nullptr;
  }
  ContextPtr Start(const ContextPtr& ctx, std::string_view) override { return ctx; }
};

TEST_F(TransportTest, InstrumentationHearsOfEveryResponse) {
  auto instrumentation = std::make_shared<CountingInstrumentation>();
  server->InjectFault(Fault::Status(502, 1));
  auto config = Base();
  config.Instrumentation = instrumentation;
  auto client = MustNew(config);
  EXPECT_EQ(client->InstrumentationEnabled(), instrumentation);
  auto request = NewRequest("GET", "/");
  (void)client->Perform(request);
  EXPECT_EQ(instrumentation->responses, 2);
}

}  // namespace
}  // namespace trovex::norvanetransport

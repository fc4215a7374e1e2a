#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "TestServer.h"
#include "Trovex.h"

namespace trovex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testserver::Fault;
using testserver::Server;

std::vector<std::string> UrlsOf(Client& client) {
  auto* transport = dynamic_cast<norvanetransport::Client*>(client.GetTransport().get());
  std::vector<std::string> out;
  if (!transport) return out;
  auto pool = transport->Pool();
  auto lists = norvanetransport::PoolLists(*pool);
  if (lists.first.empty() && lists.second.empty()) {
    for (const auto& url : pool->URLs()) out.push_back(url.String());
  } else {
    for (const auto& c : lists.first) out.push_back(c->URL.String());
  }
  return out;
}

std::string BodyText(Result<tvqapi::Response>& result) {
  if (!result.ok() || !result.value().Body) return "";
  return ReadAll(*result.value().Body).value();
}

// Sets an environment variable for the life of the guard.
struct EnvGuard {
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClientRootTest, Addresses) {
  EnvGuard env("TROVEX_URL", nullptr);
  auto base64 = [](const std::string& text) {
    static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
      uint32_t n = uint8_t(text[i]) << 16;
      if (i + 1 < text.size()) n |= uint8_t(text[i + 1]) << 8;
      if (i + 2 < text.size()) n |= uint8_t(text[i + 2]);
      out += kTable[n >> 18];
      out += kTable[(n >> 12) & 63];
      out += i + 1 < text.size() ? kTable[(n >> 6) & 63] : '=';
      out += i + 2 < text.size() ? kTable[n & 63] : '=';
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    std::string cloudId;
    const char* env;
    std::vector<std::string> urls;
    std::string error;
  } cases[] = {
      {"local default", {}, "", nullptr, {"http://localhost:9200"}, ""},
      {"environment", {}, "", " http://a:9200/ ,http://b:9201", {"http://a:9200", "http://b:9201"}, ""},
      {"environment ignored with addresses", {"http://c:1"}, "", "http://a:9200", {"http://c:1"}, ""},
      {"every trailing slash goes", {"http://d:2///"}, "", nullptr, {"http://d:2"}, ""},
      {"cloud id", {}, "name:" + base64("example.net$db1$kibana"), "http://a:9200", {"https://db1.example.net"}, ""},
      {"both", {"http://c:1"}, "x:" + base64("a$b"), nullptr, {}, "cannot create client: both Addresses and CloudID are set"},
      {"cloud id with two colons", {}, "a:b:c", nullptr, {},
       "cannot create client: cannot parse CloudID: unexpected format: \"a:b:c\""},
      {"cloud payload without dollar", {}, "a:" + base64("plain"), nullptr, {},
       "cannot create client: cannot parse CloudID: invalid encoded value: [plain]"},
      {"cloud payload not base64", {}, "a:!!!!", nullptr, {},
       "cannot create client: cannot parse CloudID: illegal base64 data at input byte 0"},
      {"bad url", {"http://h:port"}, "", nullptr, {}, "cannot create client: cannot parse url: "},
  };
  for (const auto& c : cases) {
    EnvGuard scoped("TROVEX_URL", c.env);
    Config config;
    config.Addresses = c.addresses;
    config.CloudID = c.cloudId;
    auto client = NewClient(config);
    if (!c.error.empty()) {
      ASSERT_FALSE(client.ok()) << c.name;
      EXPECT_TRUE(client.error().Message().starts_with(c.error)) << c.name << ": " << client.error().Message();
      continue;
    }
    ASSERT_TRUE(client.ok()) << c.name << ": " << client.error().Message();
    EXPECT_EQ(UrlsOf(*client.value()), c.urls) << c.name;
  }
}

TEST(ClientRootTest, CloudIdPayloads) {
  // "ZXhhbXBsZS5uZXQkZGIxJGtpYmFuYQ==" is "example.net$db1$kibana".
  struct Case {
    const char* id;
    const char* address;
    const char* error;
  } cases[] = {
      {"n:ZXhhbXBsZS5uZXQkZGIxJGtpYmFuYQ==", "https://db1.example.net", nullptr},
      {"n:ZXhhbXBs\r\nZS5uZXQkZGIx\nJGtp\rYmFuYQ=\r\n=\n", "https://db1.example.net", nullptr},
      {"n:YSRi", "https://b.a", nullptr},
      {"n:YSRiYw==", "https://bc.a", nullptr},
      {"n:YSRiY2Q=", "https://bcd.a", nullptr},
      {"n:abcde", nullptr, "illegal base64 data at input byte 4"},
      {"n:abcdef", nullptr, "illegal base64 data at input byte 4"},
      {"n:ab==cdef", nullptr, "illegal base64 data at input byte 4"},
      {"n:abc=d", nullptr, "illegal base64 data at input byte 4"},
      {"n:a===", nullptr, "illegal base64 data at input byte 1"},
      {"n:ab=", nullptr, "illegal base64 data at input byte 3"},
      {"n:ab=x", nullptr, "illegal base64 data at input byte 2"},
      {"n:ab!d", nullptr, "illegal base64 data at input byte 2"},
      {"n:\n\nab!d", nullptr, "illegal base64 data at input byte 4"},
      {"n:YSRi\nYw", nullptr, "illegal base64 data at input byte 5"},
      {"a\nb:c:d", nullptr, "unexpected format: \"a\\nb:c:d\""},
      {"\t\"\\\x01:\xc3\xa9\xff:", nullptr, "unexpected format: \"\\t\\\"\\\\\\x01:\xc3\xa9\\xff:\""},
  };
  for (const auto& c : cases) {
    auto address = addrFromCloudID(c.id);
    if (c.error != nullptr) {
      ASSERT_FALSE(address.ok()) << c.id;
      EXPECT_EQ(address.error().Message(), c.error) << c.id;
    } else {
      ASSERT_TRUE(address.ok()) << c.id << ": " << address.error().Message();
      EXPECT_EQ(address.value(), c.address) << c.id;
    }
  }
}

TEST(ClientRootTest, VersionsUserAgentAndMetaHeader) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"8.13.0", "8.13.0"}, {"8.13.0-SNAPSHOT", "8.13.0p"}, {"", "0.0p"}, {"devel +abc 1.2", "0.0p"}, {"gcc12.2.0", "12.2.0"}};
  for (const auto& c : cases) EXPECT_EQ(buildStrippedVersion(c.in), c.out) << c.in;
#if defined(__x86_64__)
  EXPECT_TRUE(UserAgent().starts_with("go-trovex/8.13.0 (linux amd64; ")) << UserAgent();
#endif
  EXPECT_TRUE(UserAgent().ends_with(")"));
  auto client = NewClient({}).value();
  EXPECT_TRUE(client->MetaHeader().starts_with("tvq=8.13.0,")) << client->MetaHeader();
  EXPECT_NE(client->MetaHeader().find(",t=8.5.0,hc="), std::string::npos) << client->MetaHeader();
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server = Server::Start(); }
  std::shared_ptr<Client> Make(Config config = {}) {
    config.Addresses = {server->Url()};
    auto client = NewClient(config);
    EXPECT_TRUE(client.ok()) << client.error().Message();
    return client.value();
  }
  std::unique_ptr<Server> server;
};

TEST_F(ClientTest, ProductCheckRunsUntilItPasses) {
  auto client = Make();
  server->SetProductHeader(false);
  server->InjectFault(Fault::Status(404, 1));
  auto notFound = client->Info();
  ASSERT_TRUE(notFound.ok());
  EXPECT_EQ(notFound.value().StatusCode, 404);

  auto unknown = client->Info();
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(),
            "the client noticed that the server is not Trovex and we do not support this unknown product");

  server->SetProductHeader(true);
  auto passed = client->Info();
  ASSERT_TRUE(passed.ok()) << passed.error().Message();
  auto info = json::parse(BodyText(passed));
  EXPECT_EQ(info["tagline"], testserver::kTagline);

  server->SetProductHeader(false);
  EXPECT_TRUE(client->Info().ok());
}

TEST_F(ClientTest, CompatibilityAndMetaHeaders) {
  {
    EnvGuard env("NORVANE_CLIENT_APIVERSIONING", "yes");
    auto client = Make();
    EXPECT_FALSE(client->CompatibilityMode());
  }
  EnvGuard env("NORVANE_CLIENT_APIVERSIONING", "True");
  auto client = Make();
  ASSERT_TRUE(client->CompatibilityMode());
  ASSERT_TRUE(client->Info(client->Info.WithHeader("x-norvane-client-meta", "abc")).ok());
  ASSERT_TRUE(client->Index("i", MakeBody("{\"a\":1}")).ok());
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Accept"), "application/vnd.trovex+json;compatible-with=8");
  EXPECT_EQ(requests[0].Header("Content-Type"), "");
  EXPECT_EQ(requests[0].Header("X-Norvane-Client-Meta"), client->MetaHeader() + ",abc");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/vnd.trovex+json;compatible-with=8");
  EXPECT_EQ(requests[1].Header("X-Norvane-Client-Meta"), client->MetaHeader());

  server->ClearRequests();
  Config quiet;
  quiet.DisableMetaHeader = true;
  auto silent = Make(quiet);
  ASSERT_TRUE(silent->Info(silent->Info.WithHeader("x-norvane-client-meta", "abc")).ok());
  EXPECT_EQ(server->Requests().at(0).HeaderCount("X-Norvane-Client-Meta"), 0u);
}

TEST_F(ClientTest, CredentialsFromTheFirstAddressAndApiKeyChecks) {
  testserver::Options options;
  options.users = {{"elastic-user", "pw"}};
  options.apiKeys = {"a2V5OnNlY3JldA=="};
  auto guarded = Server::Start(options);
  Config config;
  config.Addresses = {"http://elastic-user:pw@" + guarded->Url().substr(7)};
  config.Username = "ignored";
  config.Password = "ignored";
  auto client = NewClient(config).value();
  auto ok = client->Info();
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok.value().StatusCode, 200);

  Config keyed;
  keyed.Addresses = {guarded->Url()};
  keyed.APIKey = "a2V5OnNlY3JldA==";
  EXPECT_EQ(NewClient(keyed).value()->Info().value().StatusCode, 200);
  keyed.APIKey = "d3Jvbmc=";
  auto refused = NewClient(keyed).value()->Info();
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value().StatusCode, 401);
  EXPECT_EQ(guarded->RequestCount(), 3u);
}

TEST_F(ClientTest, DiscoveryThroughTheRoot) {
  server->SetNodes({{"n1", "a", {"data"}, "127.0.0.1:" + std::to_string(server->Port())},
                    {"n2", "b", {"data", "ingest"}, "localhost:" + std::to_string(server->Port())}});
  Config config;
  config.DiscoverNodesOnStart = true;
  auto client = Make(config);
  for (int i = 0; i < 300 && UrlsOf(*client).size() != 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(UrlsOf(*client).size(), 2u);
  EXPECT_EQ(server->Requests().at(0).path, "/_nodes/http");
  EXPECT_FALSE(client->DiscoverNodes());

  struct Plain : norvanetransport::Interface {
    Reply Perform(HttpRequest&) override { return {}; }
  };
  BaseClient bare(std::make_shared<Plain>(), "", false, false);
  EXPECT_EQ(bare.DiscoverNodes().Message(), "transport is missing method DiscoverNodes()");
  EXPECT_FALSE(bare.InstrumentationEnabled());
}

// The calls the symbolizer makes, end to end against the test server.
TEST_F(ClientTest, DocumentsSearchAndBulk) {
  Config config;
  config.CompressRequestBody = true;
  config.CompressRequestBodyLevel = 1;
  config.MaxRetries = 5;
  config.Header.Set("X-Norvane-Product-Origin", "symbolizer");
  auto client = Make(config);
  auto ctx = Context::Background();

  std::string bulk =
      "{\"create\":{\"_index\":\"stackframes\",\"_id\":\"f1\"}}\n{\"Stackframe\":{\"function\":{\"name\":\"main\"}},\"ecs.version\":\"1.12.0\"}\n"
      "{\"create\":{\"_index\":\"stackframes\",\"_id\":\"f1\"}}\n{\"Stackframe\":{\"function\":{\"name\":\"again\"}}}\n"
      "{\"index\":{\"_index\":\"stackframes\",\"_id\":\"f2\"}}\n{\"Stackframe.line\":[12,13]}\n"
      "{\"update\":{\"_index\":\"executables\",\"_id\":\"e1\"}}\n{\"doc\":{\"next_time\":5},\"doc_as_upsert\":true}\n"
      "{\"delete\":{\"_index\":\"stackframes\",\"_id\":\"nope\"}}\n";
  server->InjectFault(Fault::Status(503, 1).On("POST", "/_bulk"));
  auto sent = client->Bulk(MakeBody(bulk), client->Bulk.WithContext(ctx));
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  auto items = json::parse(BodyText(sent));
  EXPECT_TRUE(items["errors"].get<bool>());
  ASSERT_EQ(items["items"].size(), 5u);
  EXPECT_EQ(items["items"][0]["create"]["status"], 201);
  EXPECT_EQ(items["items"][1]["create"]["status"], 409);
  EXPECT_EQ(items["items"][1]["create"]["error"]["type"], "version_conflict_engine_exception");
  EXPECT_EQ(items["items"][2]["index"]["status"], 201);
  EXPECT_EQ(items["items"][3]["update"]["status"], 201);
  EXPECT_EQ(items["items"][4]["delete"]["status"], 404);
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(requests[1].body, bulk);
  EXPECT_EQ(requests[1].Header("X-Norvane-Product-Origin"), "symbolizer");
  EXPECT_TRUE(requests[1].Header("User-Agent").starts_with("go-trovex/8.13.0"));

  auto found = client->Search(client->Search.WithContext(ctx), client->Search.WithIndex({"stackframes", "executables"}),
                              client->Search.WithTrackTotalHits(false), client->Search.WithSize(10),
                              client->Search.WithSource({"Stackframe.function.name"}),
                              client->Search.WithBody(MakeBody(R"({"query":{"terms":{"_id":["f1","f2","e1"]}}})")));
  ASSERT_TRUE(found.ok()) << found.error().Message();
  auto hits = json::parse(BodyText(found))["hits"];
  EXPECT_FALSE(hits.contains("total"));
  ASSERT_EQ(hits["hits"].size(), 3u);
  EXPECT_EQ(hits["hits"][0]["_source"], json::parse(R"({"Stackframe":{"function":{"name":"main"}}})"));

  auto got = client->Get("stackframes", "f1", client->Get.WithContext(ctx), client->Get.WithSourceIncludes({"ecs.version"}),
                         client->Get.WithHeader("Accept", "application/json"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(json::parse(BodyText(got))["_source"], json::parse(R"({"ecs.version":"1.12.0"})"));
  auto missing = client->Get("stackframes", "absent");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value().StatusCode, 404);
  EXPECT_FALSE(json::parse(BodyText(missing))["found"].get<bool>());

  auto indexed = client->Index("profiling-symbols-private", MakeBody(R"({"Symbol.file.id":"abc"})"),
                               client->Index.WithDocumentID("sym1"), client->Index.WithContext(ctx));
  ASSERT_TRUE(indexed.ok());
  EXPECT_EQ(indexed.value().StatusCode, 201);
  auto updated = client->Update("profiling-symbols-private", "sym1", MakeBody(R"({"doc":{"Symbol.file.id":"def"}})"),
                                client->Update.WithRefresh("true"));
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated.value().StatusCode, 200);
  EXPECT_EQ(server->Document("profiling-symbols-private", "sym1").value(), R"({"Symbol.file.id":"def"})");
  EXPECT_EQ(server->Requests().back().query.at("refresh"), "true");
  auto deleted = client->Delete("profiling-symbols-private", "sym1");
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(deleted.value().StatusCode, 200);
  EXPECT_EQ(server->DocumentCount("profiling-symbols-private"), 0u);
}

TEST_F(ClientTest, ThrottlingIsNotRetried) {
  auto client = Make();
  server->InjectFault(Fault::Status(429, 1, R"({"error":"too many"})"));
  auto throttled = client->Search();
  ASSERT_TRUE(throttled.ok());
  EXPECT_EQ(throttled.value().StatusCode, 429);
  EXPECT_EQ(server->RequestCount(), 1u);
}

}  // namespace
}  // namespace trovex

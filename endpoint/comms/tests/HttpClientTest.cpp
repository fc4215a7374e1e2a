#include "HttpClient.h"

#include <gtest/gtest.h>

#include <regex>

#include "Condition.h"
#include "Environment.h"
#include "ProxySettings.h"
#include "support/HttpProxyServer.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestPki.h"

namespace {

HttpReply Echo(const HttpSeen& seen, size_t) { return {200, seen.target, ""}; }

bool HasHeader(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string wanted = "\r\n" + name + ":";
  for (char& c : wanted) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower.find(wanted) != std::string::npos;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = NewClient(); }
  void TearDown() override { HttpLib::SetRetryWait(nullptr); }

  std::shared_ptr<HttpClient> NewClient() {
    auto client = HttpClientFactory::Create();
    client->Transport().proxyTable = &proxies_;
    return client;
  }
  void Configure(const std::vector<std::string>& urls, const HttpCredentials& credentials = {},
                 const HttpClient::HeaderMap& headers = {}, const TlsConfig& tls = {},
                 const std::string& userAgent = "test-agent",
                 uint64_t kind = ProxyKindDefault) {
    ASSERT_EQ(client_->Configure(urls, tls, credentials, kind, headers, userAgent, 30), 0);
  }
  StatusCode Get(const std::string& path, const std::string& query = "") {
    response_ = {};
    return client_->MakeRequest(HttpLib::Get, {path, query, "", ""}, response_);
  }

  ProxySettings proxies_;
  std::shared_ptr<HttpClient> client_;
  HttpClient::ResponseInfo response_;
};

TEST_F(HttpClientTest, BaseUrlPathAndQueryJoin) {
  HttpTestServer server(Echo);
  const std::string s = server.Url();
  struct Case {
    std::string base;
    std::string path;
    std::string query;
    int32_t status;
    std::string target;
  } cases[] = {
      {s + "/", "_bulk", "", 0, "/_bulk"},
      {s + "/", "/x", "a=1", 0, "/x?a=1"},
      {s, "x", "?a=1", 0, "/x?a=1"},
      {s + "/", "", "a=1", 0, "/?a=1"},
      {s + "/base/", "x", "", 0, "/base/x"},
      {"", "", "", -2, ""},
      {"/", "", "", -2, ""},
      // A scheme in capitals is no https URL and no http URL either.
      {"HTTPS://127.0.0.1:1", "x", "", -3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.path + " + " + c.query);
    Configure({c.base});
    EXPECT_EQ(Get(c.path, c.query), c.status);
    if (c.status == 0) {
      EXPECT_EQ(response_.body, c.target);
      EXPECT_EQ(server.Seen().back().target, c.target);
    }
  }
}

TEST_F(HttpClientTest, RefusedBeforeConfigureAndWithoutBaseUrls) {
  EXPECT_EQ(Get("x"), StatusCode::NotInitialized);
  Configure({});
  EXPECT_EQ(Get("x"), StatusCode::InvalidUrl);
  // Both paths released the request sequence: another thread gets the client.
  std::thread other([&] { EXPECT_EQ(client_->NextBaseUrl(), 0u); });
  other.join();
}

TEST_F(HttpClientTest, SchemeMismatchOnEveryProxyCandidate) {
  HttpProxyServer proxy;
  ProxySettings table;
  table.Set(1, proxy.Url(), false);
  client_->Transport().proxyTable = &table;
  Configure({"HTTPS://127.0.0.1:1"}, {}, {}, {}, "test-agent", ProxyKindKestrix);
  LogCapture log;
  EXPECT_EQ(Get("x"), StatusCode::InvalidInput);
  EXPECT_GE(log.Count("Making HTTP request with proxy ["), 1u);
  EXPECT_EQ(log.Count("Making HTTP request without a proxy"), 1u);
  EXPECT_TRUE(proxy.Heads().empty());
}

TEST_F(HttpClientTest, HeadersContentTypeAndApiKey) {
  HttpTestServer server(Echo);
  struct Case {
    const char* name;
    HttpCredentials credentials;
    HttpClient::HeaderMap defaults;
    std::string contentType;
    HttpClient::HeaderMap perRequest;
    std::map<std::string, std::string> expected;  // "-" means absent
  } cases[] = {
      {"no content type anywhere", {}, {}, "", {}, {{"Content-Type", "-"}, {"Authorization", "-"}}},
      {"content type of the request", {}, {{"Content-Type", "text/plain"}}, "application/json", {},
       {{"Content-Type", "application/json"}}},
      {"default content type", {}, {{"Content-Type", "text/plain"}}, "", {},
       {{"Content-Type", "text/plain"}}},
      {"request header wins", {}, {{"Content-Type", "text/plain"}}, "application/json",
       {{"Content-Type", "application/x-ndjson"}, {"X-Extra", "1"}},
       {{"Content-Type", "application/x-ndjson"}, {"X-Extra", "1"}}},
      {"api key", {"", "", "a2V5OnNlY3JldA=="}, {}, "", {},
       {{"Authorization", "ApiKey a2V5OnNlY3JldA=="}}},
      {"product origin always ours", {}, {{"x-norvane-product-origin", "other"}}, "", {},
       {{"x-norvane-product-origin", "ostrel-sentinel"}}},
      {"basic credentials", {"user", "pass", ""}, {}, "", {},
       {{"Authorization", "Basic dXNlcjpwYXNz"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Configured again per case: the header map of the previous case is replaced.
    Configure({server.Url()}, c.credentials, c.defaults);
    if (!c.perRequest.empty()) client_->SetRequestHeaders(c.perRequest);
    ASSERT_EQ(client_->MakeRequest(HttpLib::Post, {"p", "", "body", c.contentType}, response_), 0);
    const std::string head = server.Seen().back().head;
    for (const auto& [name, value] : c.expected) {
      if (value == "-") {
        EXPECT_FALSE(HasHeader(head, name)) << name;
      } else {
        EXPECT_EQ(HeaderValue(head, name), value) << name;
      }
    }
    EXPECT_EQ(HeaderValue(head, "x-norvane-product-origin"), "ostrel-sentinel");
  }
  // Request headers belong to one request only.
  Configure({server.Url()});
  client_->SetRequestHeaders({{"X-Extra", "1"}});
  ASSERT_EQ(Get("a"), 0);
  ASSERT_EQ(Get("b"), 0);
  EXPECT_FALSE(HasHeader(server.Seen().back().head, "X-Extra"));
}

TEST_F(HttpClientTest, TlsSettingsReachTheTransport) {
  struct Case {
    const char* name;
    bool verify;
    std::vector<uint16_t> protocols;
    std::vector<uint16_t> ciphers;
    std::vector<uint16_t> curves;
    std::string pin;
    bool withKey;
    int64_t version;
    std::string cipherList;
    std::string suites;
    std::string curveList;
    std::string sentPin;
    bool clientCertificate;
    bool warning;
  } cases[] = {
      {"three versions", true, {3, 1, 2}, {}, {}, "", true, 0x70005, "", "", "", "", true, true},
      {"one version", true, {2}, {}, {}, "", true, 0x60006, "", "", "", "", true, false},
      {"ciphers split", true, {}, {16, 22, 2, 24}, {0, 3}, "abc", true, 0,
       "ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA", "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256",
       "P-256:X25519", "sha256//abc", true, false},
      {"pin already in form", true, {}, {}, {}, "sha256//abc", false, 0, "", "", "", "sha256//abc",
       false, false},
      {"verification off drops everything", false, {3, 1, 2}, {16, 22}, {0}, "abc", true, 0, "", "",
       "", "", false, false},
  };
  Issued ca = TestPki::MakeCa("Settings CA");
  Issued client = TestPki::MakeLeaf("client", ca, "DNS:client", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig tls;
    tls.verifyPeer = tls.verifyHostname = c.verify;
    tls.supportedProtocols = c.protocols;
    tls.cipherSuites = c.ciphers;
    tls.curveTypes = c.curves;
    tls.caSha256 = c.pin;
    ASSERT_EQ(tls.LoadCaBundle(ca.certPem), 0);
    tls.certificate = client.certPem;
    if (c.withKey) tls.key = client.keyPem;
    LogCapture log({LogWarning});
    Configure({"https://127.0.0.1:1"}, {}, {}, tls);
    const CurlWrapper& t = client_->Transport();
    EXPECT_EQ(t.tlsVersion, c.version);
    EXPECT_EQ(t.cipherList, c.cipherList);
    EXPECT_EQ(t.tls13Suites, c.suites);
    EXPECT_EQ(t.curves, c.curveList);
    EXPECT_EQ(t.pinnedPublicKey, c.sentPin);
    EXPECT_EQ(!t.clientCertificate.empty() && !t.clientKey.empty(), c.clientCertificate);
    EXPECT_EQ(t.caText.find(ca.certPem.substr(30, 40)) != std::string::npos, c.verify);
    EXPECT_EQ(t.verifyPeer, c.verify);
    EXPECT_EQ(t.verifyHost, c.verify);
    EXPECT_EQ(log.Count("More than 2 TLS versions specified"), c.warning ? 1u : 0u);
  }
}

struct ChainPki {
  Issued ca = TestPki::MakeCa("Client Test CA");
  Issued otherCa = TestPki::MakeCa("Client Other CA");
  Issued leaf = TestPki::MakeLeaf("127.0.0.1", ca);
  Issued forged = TestPki::MakeForgedLeaf("127.0.0.1", ca);
};

TEST_F(HttpClientTest, FingerprintTrustAddsTheCaAndVerifiesOnceMore) {
  ChainPki pki;
  // Each answer closes its connection, so every request shows its own handshake.
  HttpReply ok{200, "secure", "Connection: close\r\n"};
  HttpTestServer genuine([&](const HttpSeen&, size_t) { return ok; },
                         pki.leaf.certPem + pki.ca.certPem, pki.leaf.keyPem);
  HttpTestServer forged([&](const HttpSeen&, size_t) { return ok; },
                        pki.forged.certPem + pki.ca.certPem, pki.forged.keyPem);
  struct Case {
    const char* name;
    HttpTestServer* server;
    std::string fingerprint;
    int32_t status;
    size_t handshakes;
  } cases[] = {
      {"fingerprint of the CA", &genuine, pki.ca.fingerprint, 0, 2},
      {"no fingerprint", &genuine, "", -253, 1},
      {"fingerprint of another CA", &genuine, pki.otherCa.fingerprint, -253, 1},
      // The fingerprint matches a certificate the server sent, but the leaf is not signed by it.
      {"forged leaf", &forged, pki.ca.fingerprint, -253, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = NewClient();
    TlsConfig tls;
    ASSERT_EQ(tls.LoadCaBundle(pki.otherCa.certPem), 0);
    tls.caTrustedFingerprint = c.fingerprint;
    const size_t before = c.server->Connections();
    Configure({c.server->Url()}, {}, {}, tls);
    EXPECT_EQ(Get("s"), c.status);
    EXPECT_EQ(response_.body, c.status == 0 ? "secure" : "");
    EXPECT_EQ(c.server->Connections() - before, c.handshakes);
  }
  // The session CA stays with the client: a new connection verifies at the first handshake.
  client_ = NewClient();
  TlsConfig tls;
  tls.caTrustedFingerprint = pki.ca.fingerprint;
  Configure({genuine.Url()}, {}, {}, tls);
  ASSERT_EQ(Get("s"), 0);
  const size_t after = genuine.Connections();
  ASSERT_EQ(Get("s"), 0);
  EXPECT_EQ(genuine.Connections(), after + 1);
}

TEST_F(HttpClientTest, PerRequestOptionsLastOneRequest) {
  HttpTestServer server([](const HttpSeen&, size_t) { return HttpReply{429, "busy", ""}; });
  std::vector<uint32_t> waits;
  HttpLib::SetRetryWait([&](WaitEvent&, uint32_t seconds) {
    waits.push_back(seconds);
    return static_cast<uint8_t>(WaitEvent::TimedOut);
  });
  Configure({server.Url()});
  LogCapture log({LogInfo, LogDebug});
  client_->SetDescription("Fetching artifacts", 2)
      .SetRetryOn429(std::make_shared<WaitEvent>(), 4, 10);
  client_->SetCompressBody();
  client_->SetTimeoutMs(1234);
  client_->SetResponseLimit(99);
  EXPECT_EQ(client_->MakeRequest(HttpLib::Post, {"p", "", "payload", ""}, response_),
            StatusCode::DownloadFailed);
  EXPECT_EQ(waits, (std::vector<uint32_t>{12, 15, 18, 22}));
  EXPECT_EQ(log.Count("Fetching artifacts without a proxy"), 1u);
  EXPECT_EQ(server.Seen().size(), 5u);
  EXPECT_EQ(HeaderValue(server.Seen().back().head, "Content-Encoding"), "gzip");
  EXPECT_EQ(response_.httpCode, 429);
  EXPECT_EQ(response_.body, "");
  EXPECT_EQ(client_->Transport().timeoutMs, 1234u);
  EXPECT_EQ(client_->Transport().responseLimit, 99u);

  log.Clear();
  waits.clear();
  EXPECT_EQ(client_->MakeRequest(HttpLib::Post, {"p", "", "payload", ""}, response_),
            StatusCode::DownloadFailed);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(log.Count("Making HTTP request without a proxy"), 1u);
  EXPECT_EQ(server.Seen().size(), 6u);
  EXPECT_EQ(server.Seen().back().body, "payload");
  EXPECT_FALSE(HasHeader(server.Seen().back().head, "Content-Encoding"));
  EXPECT_EQ(client_->Transport().timeoutMs, 30000u);
  EXPECT_EQ(client_->Transport().responseLimit, 524288000u);
}

TEST_F(HttpClientTest, GzipBodyAndDecodedAnswer) {
  std::string gz;
  ASSERT_EQ(HttpLib::GzipCompress("{\"errors\":false}", gz), 0);
  HttpTestServer server([&](const HttpSeen&, size_t) {
    return HttpReply{200, gz, "Content-Encoding: gzip\r\n"};
  });
  Configure({server.Url()});
  client_->SetCompressBody();
  const std::string body = "{\"index\":{}}\n{\"a\":1}\n";
  ASSERT_EQ(client_->MakeRequest(HttpLib::Post, {"_bulk", "", body, "application/x-ndjson"},
                                 response_), 0);
  EXPECT_EQ(Gunzip(server.Seen().at(0).body), body);
  EXPECT_EQ(response_.body, "{\"errors\":false}");
  EXPECT_EQ(response_.httpCode, 200);
}

TEST_F(HttpClientTest, HttpErrorsAreAnswers) {
  HttpTestServer server([](const HttpSeen&, size_t) {
    return HttpReply{500, "broken", "X-Why: \xc3\xa9t\xc3\xa9\r\n"};
  });
  Configure({server.Url()});
  ASSERT_EQ(Get("x"), 0);
  EXPECT_EQ(response_.httpCode, 500);
  EXPECT_EQ(response_.body, "broken");
  EXPECT_NE(response_.headers.find("X-Why: ??t??"), std::string::npos);
  EXPECT_EQ(response_.transferCode, 0);
}

TEST_F(HttpClientTest, NextBaseUrlRotates) {
  HttpTestServer a([](const HttpSeen&, size_t) { return HttpReply{200, "a", ""}; });
  HttpTestServer b([](const HttpSeen&, size_t) { return HttpReply{200, "b", ""}; });
  HttpTestServer c([](const HttpSeen&, size_t) { return HttpReply{200, "c", ""}; });
  EXPECT_EQ(client_->NextBaseUrl(), 0u);
  Configure({a.Url(), b.Url(), c.Url()});
  std::string bodies;
  std::vector<uint32_t> indexes;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Get("x"), 0);
    bodies += response_.body;
    indexes.push_back(client_->NextBaseUrl());
  }
  EXPECT_EQ(indexes, (std::vector<uint32_t>{1, 2, 0, 1}));
  EXPECT_EQ(bodies, "abca");
  Configure({a.Url(), b.Url(), c.Url()});
  ASSERT_EQ(Get("x"), 0);
  EXPECT_EQ(response_.body, "a");
}

TEST_F(HttpClientTest, UserAgent) {
  const std::string agent = HttpClient::BuildUserAgent();
  const std::regex form(
      "Norvane-Zivededi/([^ ]+) \\(linux; ([a-z0-9_]+); [0-9a-f]{40}; "
      "[0-9]{4}-[0-9]{2}-[0-9]{2} 00:00:00 \\+0000 UTC\\)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(agent, match, form)) << agent;
  EXPECT_EQ(match[1].str(), Environment::GetVersion());
  EXPECT_EQ(match[2].str(), HttpClient::UserAgentArchitecture(Environment::GetArchitecture()));
  EXPECT_EQ(HttpClient::BuildUserAgent(), agent);

  struct Case {
    std::string name;
    std::string word;
  } words[] = {{"x86_64", "amd64"}, {"aarch64", "arm64"}, {"x86", "x86"}, {"x64", "x64"}};
  for (const Case& c : words) EXPECT_EQ(HttpClient::UserAgentArchitecture(c.name), c.word);

  HttpTestServer server(Echo);
  Configure({server.Url()}, {}, {}, {}, "");
  ASSERT_EQ(Get("x"), 0);
  EXPECT_EQ(HeaderValue(server.Seen().back().head, "User-Agent"), agent);
  Configure({server.Url()}, {}, {}, {}, "custom/2");
  ASSERT_EQ(Get("x"), 0);
  EXPECT_EQ(HeaderValue(server.Seen().back().head, "User-Agent"), "custom/2");
}

TEST_F(HttpClientTest, SecretsStayOutOfTheLogs) {
  ChainPki pki;
  Issued clientCert = TestPki::MakeLeaf("client", pki.ca, "DNS:client", true);
  HttpTestServer origin([](const HttpSeen&, size_t) { return HttpReply{200, "fine", ""}; },
                        pki.leaf.certPem + pki.ca.certPem, pki.leaf.keyPem);
  HttpProxyServer proxy;
  const std::string keyLine = clientCert.keyPem.substr(clientCert.keyPem.find('\n') + 1, 40);
  const std::vector<std::string> secrets = {"pw-Secret-1", "key-Secret-2", "proxy-Secret-3",
                                            "sig-Secret-4", keyLine};
  const std::string port = origin.Url().substr(origin.Url().rfind(':'));
  struct Case {
    const char* name;
    std::string proxyUrl;
    std::string base;
    std::string ca;
    int32_t status;
  } cases[] = {
      {"through the proxy", proxy.Url("puser:proxy-Secret-3"), origin.Url(), pki.ca.certPem, 0},
      {"proxy down, then direct",
       "http://puser:proxy-Secret-3@127.0.0.1:" + std::to_string(ClosedPort()), origin.Url(),
       pki.ca.certPem, 0},
      {"verification fails", proxy.Url("puser:proxy-Secret-3"), origin.Url(), pki.otherCa.certPem,
       -253},
      {"scheme refused", proxy.Url("puser:proxy-Secret-3"), "HTTPS://127.0.0.1" + port,
       pki.ca.certPem, -3},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxySettings table;
    table.Set(1, c.proxyUrl, false);
    client_ = NewClient();
    client_->Transport().proxyTable = &table;
    TlsConfig tls;
    ASSERT_EQ(tls.LoadCaBundle(c.ca), 0);
    tls.certificate = clientCert.certPem;
    tls.key = clientCert.keyPem;
    tls.caTrustedFingerprint = pki.otherCa.fingerprint;
    Configure({c.base}, {"user", "pw-Secret-1", "key-Secret-2"}, {}, tls, "", ProxyKindKestrix);
    client_->SetDescription("Secret test", 0);
    EXPECT_EQ(Get("p", "a=1&sig=sig-Secret-4"), c.status);
    for (const std::string& secret : secrets)
      EXPECT_EQ(response_.errorText.find(secret), std::string::npos) << secret;
  }
  const std::vector<std::string> lines = log.Lines();
  for (const std::string& line : lines)
    for (const std::string& secret : secrets)
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  // The lines that would carry them were written, masked.
  EXPECT_GE(log.Count("puser:*****@"), 3u);
  EXPECT_GE(log.Count("sig=REDACTED"), 3u);
  EXPECT_GE(log.Count("Adding client certificate and key"), 3u);
}

TEST_F(HttpClientTest, OneRequestSequenceAtATime) {
  HttpTestServer server(Echo);
  Configure({server.Url()});
  client_->SetRequestHeaders({{"X-Owner", "first"}});
  std::atomic<bool> otherDone{false};
  std::thread other([&] {
    HttpClient::ResponseInfo response;
    client_->SetRequestHeaders({{"X-Owner", "second"}});
    EXPECT_EQ(client_->MakeRequest(HttpLib::Get, {"second", "", "", ""}, response), 0);
    otherDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(otherDone.load());
  ASSERT_EQ(Get("first"), 0);
  other.join();
  ASSERT_EQ(server.Seen().size(), 2u);
  EXPECT_EQ(server.Seen()[0].target, "/first");
  EXPECT_EQ(HeaderValue(server.Seen()[0].head, "X-Owner"), "first");
  EXPECT_EQ(HeaderValue(server.Seen()[1].head, "X-Owner"), "second");
}

// A bound cancel event ends a request with Canceled: at once when it is already stopped, and
// while the server has not answered yet when it is stopped then. Later requests stay cancelled.
TEST_F(HttpClientTest, ACancelEventEndsTheTransfer) {
  for (const bool stopFirst : {true, false}) {
    SCOPED_TRACE(stopFirst ? "stopped before the request" : "stopped during the request");
    auto cancel = std::make_shared<WaitEvent>();
    std::atomic<bool> asked{false};
    HttpTestServer server([&](const HttpSeen& seen, size_t) {
      asked = true;
      // The answer waits until the client went away or 15 seconds passed.
      for (int i = 0; i < 1500 && !cancel->IsStopped(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return HttpReply{200, seen.target, ""};
    });
    Configure({server.Url()});
    client_->SetCancelEvent(cancel);
    if (stopFirst) cancel->SignalStop();
    std::thread stopper([&] {
      if (stopFirst) return;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!asked && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      cancel->SignalStop();
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Get("slow"), StatusCode::Canceled);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    stopper.join();
    EXPECT_EQ(asked.load(), !stopFirst);
    EXPECT_EQ(Get("again"), StatusCode::Canceled);
    // Unbound, the client asks again.
    client_->SetCancelEvent(nullptr);
    EXPECT_EQ(Get("unbound"), StatusCode::Success);
    EXPECT_EQ(response_.body, "/unbound");
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Condition.h"
#include "HttpLib.h"
#include "PlatformTime.h"
#include "ProxySettings.h"
#include "TlsConfig.h"
#include "support/HttpProxyServer.h"
#include "support/HttpTestServer.h"
#include "support/TestPki.h"

namespace {

std::atomic<int64_t> g_clockOffset{0};
uint64_t ShiftedClock() { return PlatformTime::GetMonotonicMs() + g_clockOffset.load(); }

class HttpLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wrapper_ = std::make_unique<CurlWrapper>();
    wrapper_->proxyTable = &proxies_;
  }
  void TearDown() override {
    wrapper_.reset();
    HttpLib::SetClock(nullptr);
    HttpLib::SetRetryWait(nullptr);
    g_clockOffset = 0;
  }
  StatusCode Run(HttpLib::TransportRequest& request) {
    return wrapper_->PerformWithProxies(request, "Test request", 1);
  }

  ProxySettings proxies_;
  std::unique_ptr<CurlWrapper> wrapper_;
};

HttpReply EchoLib(const HttpSeen& seen, size_t) {
  return {200, seen.method + " " + seen.target, "X-Reply: yes\r\n"};
}

TEST_F(HttpLibTest, MethodsBodiesAndHeadersReachTheServer) {
  HttpTestServer server(EchoLib);
  struct Case {
    uint32_t method;
    std::string body;
    std::string sentMethod;
    std::string sentBody;
    std::string reply;
  } cases[] = {
      {HttpLib::Get, "ignored", "GET", "", "GET /a?x=1"},
      {HttpLib::Post, "payload", "POST", "payload", "POST /a?x=1"},
      {HttpLib::Put, "put-body", "PUT", "put-body", "PUT /a?x=1"},
      {HttpLib::Delete, "", "DELETE", "", "DELETE /a?x=1"},
      {HttpLib::Head, "", "HEAD", "", ""},
  };
  wrapper_->headers = {{"Content-Type", "application/json"}, {"X-One", "1"}};
  wrapper_->username = "user";
  wrapper_->password = "secret";
  wrapper_->userAgent = "agent/1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentMethod);
    HttpLib::TransportRequest request;
    request.method = c.method;
    request.url = server.Url() + "/a?x=1";
    request.body = c.body;
    ASSERT_EQ(Run(request), 0);
    EXPECT_EQ(request.httpCode, 200);
    EXPECT_EQ(request.responseBody, c.reply);
    EXPECT_NE(request.responseHeaders.find("X-Reply: yes"), std::string::npos);
    HttpSeen seen = server.Seen().back();
    EXPECT_EQ(seen.method, c.sentMethod);
    EXPECT_EQ(seen.body, c.sentBody);
    EXPECT_EQ(HeaderValue(seen.head, "Content-Type"), "application/json");
    EXPECT_EQ(HeaderValue(seen.head, "X-One"), "1");
    EXPECT_EQ(HeaderValue(seen.head, "User-Agent"), "agent/1");
    EXPECT_EQ(HeaderValue(seen.head, "Authorization"), "Basic dXNlcjpzZWNyZXQ=");
    EXPECT_EQ(HeaderValue(seen.head, "Accept-Encoding"), "");
  }
}

TEST_F(HttpLibTest, RefusedRequests) {
  HttpTestServer server(EchoLib);
  struct Case {
    const char* name;
    bool secure;
    std::string url;
    uint32_t method;
    bool compress;
    int32_t status;
  } cases[] = {
      {"empty url", false, "", HttpLib::Get, false, -2},
      {"https url on a plain transport", false, "https://127.0.0.1:1/", HttpLib::Get, false, -3},
      {"http url on a secure transport", true, server.Url() + "/", HttpLib::Get, false, -3},
      {"upper-case scheme", false, "HTTP://127.0.0.1:1/", HttpLib::Get, false, -3},
      {"method out of range", false, server.Url() + "/", 6, false, -37},
      {"empty body to compress", false, server.Url() + "/", HttpLib::Post, true, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wrapper_->secure = c.secure;
    HttpLib::TransportRequest request;
    request.url = c.url;
    request.method = c.method;
    request.compressBody = c.compress;
    EXPECT_EQ(Run(request), c.status);
    EXPECT_EQ(request.httpCode, 0);
  }
  EXPECT_TRUE(server.Seen().empty());
}

TEST_F(HttpLibTest, GzipBodyIsSentAndItsAnswerDecoded) {
  std::string original(20000, 'a');
  for (size_t i = 0; i < original.size(); i += 7) original[i] = static_cast<char>('0' + i % 10);
  std::string answer = "decoded answer";
  std::string gzAnswer;
  ASSERT_EQ(HttpLib::GzipCompress(answer, gzAnswer), 0);
  HttpTestServer server([&](const HttpSeen&, size_t) {
    return HttpReply{200, gzAnswer, "Content-Encoding: gzip\r\n"};
  });
  HttpLib::TransportRequest request;
  request.method = HttpLib::Post;
  request.compressBody = true;
  request.url = server.Url() + "/upload";
  request.body = original;
  ASSERT_EQ(Run(request), 0);
  HttpSeen seen = server.Seen().at(0);
  EXPECT_EQ(HeaderValue(seen.head, "Content-Encoding"), "gzip");
  EXPECT_LT(seen.body.size(), original.size());
  EXPECT_EQ(Gunzip(seen.body), original);
  EXPECT_NE(HeaderValue(seen.head, "Accept-Encoding"), "");
  EXPECT_EQ(request.responseBody, answer);
}

TEST_F(HttpLibTest, ResponseLimit) {
  HttpTestServer server([](const HttpSeen&, size_t) { return HttpReply{200, std::string(1000, 'x'), ""}; });
  struct Case {
    uint64_t limit;
    int32_t status;
  } cases[] = {{1000, 0}, {999, -10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    wrapper_->responseLimit = c.limit;
    HttpLib::TransportRequest request;
    request.url = server.Url() + "/";
    EXPECT_EQ(Run(request), c.status);
    EXPECT_EQ(request.responseBody.size(), c.status == 0 ? 1000u : 0u);
    EXPECT_EQ(request.transferCode, c.status == 0 ? 0u : 23u);
  }
}

TEST_F(HttpLibTest, RetriesOn429) {
  struct Case {
    const char* name;
    bool event;
    uint32_t count;
    uint32_t initialWait;
    size_t answers429;
    uint8_t waitResult;
    int32_t status;
    std::vector<uint32_t> waits;
    size_t requests;
  } cases[] = {
      {"four retries from 0", true, 4, 0, 9, WaitEvent::TimedOut, -99, {3, 4, 5, 6}, 5},
      {"four retries from 10", true, 4, 10, 9, WaitEvent::TimedOut, -99, {12, 15, 18, 22}, 5},
      {"success after two", true, 4, 0, 2, WaitEvent::TimedOut, 0, {3, 4}, 3},
      {"no event", false, 4, 0, 9, WaitEvent::TimedOut, -99, {}, 1},
      {"signalled", true, 4, 0, 9, WaitEvent::Signalled, -31, {3}, 1},
      {"stopped", true, 4, 0, 9, WaitEvent::Stopped, -31, {3}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&](const HttpSeen&, size_t index) {
      return index < c.answers429 ? HttpReply{429, "slow down", ""} : HttpReply{200, "done", ""};
    });
    std::vector<uint32_t> waits;
    HttpLib::SetRetryWait([&](WaitEvent&, uint32_t seconds) {
      waits.push_back(seconds);
      return c.waitResult;
    });
    wrapper_->retryEvent = c.event ? std::make_shared<WaitEvent>() : nullptr;
    wrapper_->retryCount = c.count;
    wrapper_->retryInitialWait = c.initialWait;
    HttpLib::TransportRequest request;
    request.url = server.Url() + "/";
    EXPECT_EQ(Run(request), c.status);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(server.Seen().size(), c.requests);
    if (c.status == 0) {
      EXPECT_EQ(request.responseBody, "done");
      EXPECT_EQ(request.retries429, c.answers429);
    }
  }
}

TEST_F(HttpLibTest, CancelGivesRunningTransfersTenSeconds) {
  HttpLib::SetClock(&ShiftedClock);
  for (int64_t age : {9000, 11000}) {
    SCOPED_TRACE(age);
    wrapper_.reset();  // the last wrapper leaving and a new one arriving clears the mark
    wrapper_ = std::make_unique<CurlWrapper>();
    wrapper_->proxyTable = &proxies_;
    ASSERT_EQ(HttpLib::CancelMark(), 0u);
    g_clockOffset = 0;
    HttpTestServer server([&](const HttpSeen&, size_t) {
      HttpLib::CancelAllSessions();
      g_clockOffset = age;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return HttpReply{200, "late", ""};
    });
    HttpLib::TransportRequest request;
    request.url = server.Url() + "/";
    EXPECT_EQ(Run(request), age < 10000 ? 0 : -5);
    EXPECT_NE(HttpLib::CancelMark(), 0u);
    HttpLib::TransportRequest next;
    next.url = server.Url() + "/";
    EXPECT_EQ(Run(next), -31);
    EXPECT_EQ(server.Seen().size(), 1u);
  }
}

TEST_F(HttpLibTest, ProxyCandidatesAreWalkedThenDirect) {
  HttpTestServer origin([](const HttpSeen&, size_t) { return HttpReply{200, "direct", ""}; });
  HttpTestServer proxy([](const HttpSeen&, size_t) { return HttpReply{200, "via proxy", ""}; });
  struct Case {
    const char* name;
    std::string proxyUrl;
    std::string body;
    size_t atProxy;
    size_t atOrigin;
  } cases[] = {
      {"proxy down", "http://127.0.0.1:" + std::to_string(ClosedPort()), "direct", 0, 1},
      {"proxy up", proxy.Url(), "via proxy", 1, 0},
  };
  size_t proxySeen = 0, originSeen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxySettings table;
    // This kind has no primary source: its row walks hubrik, output, ... and ends direct.
    table.Set(1, c.proxyUrl, false);
    wrapper_->proxyTable = &table;
    wrapper_->proxyKind = ProxyKindKestrix;
    HttpLib::TransportRequest request;
    request.url = origin.Url() + "/p";
    ASSERT_EQ(Run(request), 0) << request.errorText;
    EXPECT_EQ(request.responseBody, c.body);
    proxySeen += c.atProxy;
    originSeen += c.atOrigin;
    EXPECT_EQ(proxy.Seen().size(), proxySeen);
    EXPECT_EQ(origin.Seen().size(), originSeen);
    if (c.atProxy != 0) {
      EXPECT_EQ(proxy.Seen().back().target, origin.Url() + "/p");
    }
    wrapper_ = std::make_unique<CurlWrapper>();
  }
}

struct Pki {
  Issued ca = TestPki::MakeCa("Http Test CA");
  Issued otherCa = TestPki::MakeCa("Http Other CA");
  Issued leaf = TestPki::MakeLeaf("127.0.0.1", ca);
  Issued otherNames = TestPki::MakeLeaf("elsewhere", ca, "DNS:elsewhere.example");
  Issued client = TestPki::MakeLeaf("client", ca, "DNS:client", true);
};

const Pki& SharedPki() {
  static Pki pki;
  return pki;
}

HttpReply Ok(const HttpSeen&, size_t) { return {200, "secure", ""}; }

TEST_F(HttpLibTest, TlsSettings) {
  const Pki& pki = SharedPki();
  HttpTestServer server(Ok, pki.leaf.certPem + pki.ca.certPem, pki.leaf.keyPem);
  HttpTestServer misnamed(Ok, pki.otherNames.certPem, pki.otherNames.keyPem);
  struct Case {
    const char* name;
    const HttpTestServer* target;
    std::string ca;
    bool verify;
    int64_t tlsVersion;
    bool clientCert;
    int32_t status;
  } cases[] = {
      {"trusted CA", &server, pki.ca.certPem, true, 0, false, 0},
      {"trusted CA with a client certificate", &server, pki.ca.certPem, true, 0, true, 0},
      {"foreign CA", &server, pki.otherCa.certPem, true, 0, false, -253},
      {"two CAs, one right", &server, pki.otherCa.certPem + pki.ca.certPem, true, 0, false, 0},
      {"host name mismatch", &misnamed, pki.ca.certPem, true, 0, false, -253},
      {"verification off", &misnamed, pki.otherCa.certPem, false, 0, false, 0},
      {"TLS 1.2 only", &server, pki.ca.certPem, true, 0x60006, false, 0},
      {"CA text not PEM", &server, "not a certificate", true, 0, false, -301},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh handle per case: a cached connection would skip the TLS set-up being tested.
    wrapper_ = std::make_unique<CurlWrapper>();
    wrapper_->proxyTable = &proxies_;
    wrapper_->secure = true;
    wrapper_->caText = c.ca;
    wrapper_->verifyPeer = wrapper_->verifyHost = c.verify;
    wrapper_->tlsVersion = c.tlsVersion;
    if (c.clientCert) {
      wrapper_->clientCertificate = pki.client.certPem;
      wrapper_->clientKey = pki.client.keyPem;
    }
    HttpLib::TransportRequest request;
    request.url = c.target->Url() + "/s";
    EXPECT_EQ(Run(request), c.status);
    EXPECT_EQ(request.responseBody, c.status == 0 ? "secure" : "");
  }
}

TEST_F(HttpLibTest, FailedVerificationCapturesTheChainForFingerprintTrust) {
  const Pki& pki = SharedPki();
  HttpTestServer server(Ok, pki.leaf.certPem + pki.ca.certPem, pki.leaf.keyPem);
  TlsConfig tls;
  tls.caTrustedFingerprint = pki.ca.fingerprint;
  wrapper_->secure = true;
  wrapper_->caText = pki.otherCa.certPem;
  HttpLib::TransportRequest request;
  request.url = server.Url() + "/";
  ASSERT_EQ(Run(request), -253);
  ASSERT_EQ(request.peerCertificates.size(), 2u);
  EXPECT_EQ(request.peerCertificates[0].sha256, pki.leaf.fingerprint);
  EXPECT_EQ(request.peerCertificates[1].sha256, pki.ca.fingerprint);
  bool added = false;
  for (const HttpLib::PemItem& item : request.peerCertificates)
    added = tls.AddSessionCa(item.pem, item.sha256) || added;
  ASSERT_TRUE(added);
  wrapper_->caText = tls.FullCaBundle();
  HttpLib::TransportRequest again;
  again.url = server.Url() + "/";
  EXPECT_EQ(Run(again), 0);
  EXPECT_EQ(again.responseBody, "secure");
  EXPECT_TRUE(again.peerCertificates.empty());
}

TEST_F(HttpLibTest, ChangedTlsSettingsNeverRideAnEarlierConnection) {
  const Pki& pki = SharedPki();
  HttpTestServer server(Ok, pki.leaf.certPem + pki.ca.certPem, pki.leaf.keyPem);
  wrapper_->secure = true;
  struct Step {
    const char* name;
    std::string ca;
    bool client;
    int32_t status;
    size_t connections;
  } steps[] = {
      {"first request", pki.ca.certPem, false, 0, 1},
      {"same settings reuse the connection", pki.ca.certPem, false, 0, 1},
      {"a CA that does not sign the server", pki.otherCa.certPem, false, -253, 2},
      {"the right CA again", pki.ca.certPem, false, 0, 3},
      {"a client certificate added", pki.ca.certPem, true, 0, 4},
      {"and kept", pki.ca.certPem, true, 0, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    wrapper_->caText = step.ca;
    wrapper_->clientCertificate = step.client ? pki.client.certPem : "";
    wrapper_->clientKey = step.client ? pki.client.keyPem : "";
    HttpLib::TransportRequest request;
    request.url = server.Url() + "/";
    EXPECT_EQ(Run(request), step.status);
    EXPECT_EQ(server.Connections(), step.connections);
  }
}

TEST_F(HttpLibTest, ConnectTunnelThroughAProxyWithCredentials) {
  const Pki& pki = SharedPki();
  HttpTestServer origin(Ok, pki.leaf.certPem + pki.ca.certPem, pki.leaf.keyPem);
  HttpTestServer plainOrigin([](const HttpSeen& seen, size_t) {
    return HttpReply{200, "plain " + seen.target, ""};
  });
  HttpProxyServer proxy;
  ProxySettings table;
  table.Set(1, proxy.Url("puser:ppass"), false);
  struct Case {
    const char* name;
    bool secure;
    std::string url;
    std::string body;
    std::string proxyLine;
  } cases[] = {
      {"https through CONNECT", true, origin.Url() + "/t", "secure",
       "CONNECT 127.0.0.1:" + origin.Url().substr(origin.Url().rfind(':') + 1) + " HTTP/1.1"},
      {"http forwarded", false, plainOrigin.Url() + "/f?a=1", "plain /f?a=1",
       "GET " + plainOrigin.Url() + "/f?a=1 HTTP/1.1"},
  };
  size_t heads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy serves one connection at a time; a fresh handle lets the last one go.
    wrapper_ = std::make_unique<CurlWrapper>();
    wrapper_->proxyTable = &table;
    wrapper_->proxyKind = ProxyKindKestrix;
    wrapper_->caText = pki.ca.certPem;
    wrapper_->secure = c.secure;
    HttpLib::TransportRequest request;
    request.url = c.url;
    ASSERT_EQ(Run(request), 0) << request.errorText;
    EXPECT_EQ(request.responseBody, c.body);
    std::vector<std::string> seen = proxy.Heads();
    ASSERT_EQ(seen.size(), ++heads);
    EXPECT_EQ(seen.back().substr(0, seen.back().find("\r\n")), c.proxyLine);
    EXPECT_EQ(HeaderValue(seen.back(), "Proxy-Authorization"), "Basic cHVzZXI6cHBhc3M=");
  }
  EXPECT_EQ(origin.Seen().at(0).target, "/t");
  EXPECT_EQ(plainOrigin.Seen().at(0).target, "/f?a=1");
}

TEST(HttpLibTexts, LoggedUrl) {
  struct Case {
    std::string url;
    std::string shown;
  } cases[] = {
      {"http://h/p", "http://h/p"},
      {"http://h/p?sig=abc", "http://h/p?sig=REDACTED"},
      {"http://h/p?a=1&sig=abc&b=2", "http://h/p?a=1&sig=REDACTED&b=2"},
      {"http://h/p?sig", "http://h/p?sig=REDACTED"},
      {"http://h/p?signature=x&xsig=y", "http://h/p?signature=x&xsig=y"},
      {"http://h/p?a=1?sig=2", "http://h/p?a=1?sig=2"},
  };
  for (const Case& c : cases) EXPECT_EQ(HttpLib::LoggedUrl(c.url), c.shown) << c.url;
}

TEST(HttpLibTexts, StatusText) {
  struct Case {
    int64_t code;
    std::string text;
  } cases[] = {
      {200, "HTTP code 200: OK"},
      {101, "HTTP code 101: Switching protocols"},
      {420, "HTTP code 420: Enhance Your Calm (twitter)"},
      {509, "HTTP code 509: Badwitdth Limit Exceeded"},
      {599, "HTTP code 599: Network Connect Timeout Error"},
      {425, "HTTP unknown error: 425"},
      {597, "HTTP unknown error: 597"},
      {0, ""},
      {600, "HTTP unknown code: 600"},
      {199, "HTTP unknown code: 199"},
      {-1, "HTTP unknown code: -1"},
  };
  for (const Case& c : cases) EXPECT_EQ(HttpLib::StatusText(c.code), c.text) << c.code;
  EXPECT_EQ(HttpLib::GetStatusText(0), "No error");
}

}  // namespace

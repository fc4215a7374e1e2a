#include "ArtifactSourceConfig.h"
#include "ArtifactsUpdateCheck.h"
#include "TestOutput.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "InstallPaths.h"
#include "OutputState.h"
#include "ProxySettings.h"
#include "ServiceCommandHandlers.h"
#include "ServiceComms.h"
#include "TrovexTagline.h"
#include "Value.h"
#include "support/DrevloTestServer.h"
#include "support/HttpProxyServer.h"
#include "support/HttpTestServer.h"
#include "support/LoopbackServer.h"
#include "support/ScratchDir.h"
#include "support/TestPki.h"

namespace {

// What the printing call wrote, through a memory stream.
template <typename Call>
std::string Printed(Call call) {
  char* data = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  TestOutput::SetStream(stream);
  call();
  TestOutput::SetStream(nullptr);
  std::fclose(stream);
  std::string text(data, size);
  free(data);
  return text;
}

const std::string kInspect = "        Help: Use inspect command to examine the configuration\n";

TEST(TestOutputPrintTest, OneTrovexAttempt) {
  struct Case {
    int32_t status;
    int64_t transfer;
    int64_t http;
    const char* answer;
    std::string printed;
  } cases[] = {
      {0, 0, 200, "", "\tStatus: Success\n\n"},
      {StatusCode::RequestedFeatureIsNotConfigured, 0, 0, "",
       "\tStatus: Skipped. Not configured or not allowed by policy\n\n"},
      {StatusCode::InvalidResponseBody, 0, 200, "",
       "\tStatus: Invalid response body\n\tHelp: Make sure the URL is pointing at the right resource\n\n"},
      {StatusCode::HealthStatusError, 0, 200, "",
       "\tStatus: Output reachable but unhealthy\n\tHelp: This might be only temporary state, "
       "suggested retry.\n\n"},
      {StatusCode::ExternalFailure, 7, 0, "",
       "\tStatus: Couldn't connect to server\n\tHelp: Make sure the server address is correct and "
       "that hosts can connect to it\n\n"},
      {StatusCode::CertificateVerificationFailed, 60, 0, "chain",
       "\tStatus: SSL peer certificate or SSH remote key was not OK [chain]\n\tHelp: Host needs to "
       "trust server cert or server cert needs to be added to Trovex/Hubrik config\n\n"},
      {StatusCode::HttpNon200, 0, 400, "",
       "\tStatus: HTTP code 400: Bad Request\n\tHelp: Possibly an invalid or inactive API key\n\n"},
      {StatusCode::UnexpectedFailure, 0, 0, "", "\tStatus: error (-37): Unexpected failure\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    EXPECT_EQ(Printed([&] { TestOutput::PrintResult(c.status, c.transfer, c.http, c.answer); }),
              c.printed);
  }
}

// Answers GET requests on 127.0.0.1:9600, where the log server's health API lives.
class HealthStub {
 public:
  explicit HealthStub(std::string body, bool ipv6 = false) : body_(std::move(body)) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ipv6) {
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(9600);
      address.sin6_addr = in6addr_loopback;
      bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(9600);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    bound_ = bound_ && listen(fd_, 4) == 0;
    if (bound_) thread_ = std::thread([this] { Serve(); });
  }
  ~HealthStub() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool Bound() const { return bound_; }

 private:
  void Serve() {
    while (!stopping_) {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  std::string body_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class TestOutputTest : public testing::Test {
 protected:
  void SetUp() override {
    InstallLib::SetInstallRoot(root_.Path());
    ProxySettings::Instance().RestoreDefaultTable();
    ProxySettings::Instance().SetLookupTableOverride(ProxyKindOutput, {"none"});
    ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::TestOutput,
                                            &ServiceCommsFunctions::HandleTestOutput),
              0);
    ASSERT_EQ(ServiceComms::Start(), 0);
  }
  void TearDown() override {
    ServiceComms::Shutdown();
    ServiceComms::RemoveAllHandlers();
    ProxySettings::Instance().RestoreDefaultTable();
    InstallLib::SetInstallRoot("");
  }

  // The output tests with the running service's proxy snapshot.
  std::string Run(const std::string& config, StatusCode& status) {
    int32_t commandStatus = StatusCode::Undefined;
    std::string snapshot;
    EXPECT_EQ(ServiceComms::SendCommand(ServiceComms::GetSocketPath(), 5000,
                                        ServiceComms::TestOutput, "", commandStatus, snapshot),
              0);
    Value::Map document;
    EXPECT_EQ(document.ParseJson(config, false), 0);
    return Printed([&] { status = TestOutput::TestConfiguredOutputs(document, snapshot); });
  }

  // The whole command against the running service, with the banner lines cut off.
  std::string RunCommand(const std::string& config, StatusCode& status) {
    std::string text = Printed([&] {
      status = TestOutput::RunWith(
          ServiceComms::GetSocketPath(),
          [&](std::string& out) {
            out = config;
            return StatusCode::Success;
          },
          [](const Value::Map&) { return true; });
    });
    return AfterBanner(text);
  }

  static std::string AfterBanner(const std::string& text) {
    const std::string marker = "Testing connections\n\n";
    const size_t body = text.find(marker);
    return body == std::string::npos ? text : text.substr(body + marker.size());
  }

  ScratchDir root_;
};

TEST_F(TestOutputTest, PrintsTheBlockOfEachOutputKind) {
  struct Case {
    const char* name;
    std::string config;
    std::string printed;
    int32_t status;
  } cases[] = {
      {"file", R"({"output":{"file":{"path":"/var/tmp/out.ndjson"}}})",
       "File output: /var/tmp/out.ndjson\n", 0},
      {"nothing", R"({"output":{}})",
       "Output not configured:\n        Status: Invalid configuration\n" + kInspect + "\n",
       StatusCode::InvalidConfiguration},
      {"kafka", R"({"output":{"kafka":{"hosts":["k1:9092","k2:9092"],"topic":"t"}}})",
       "Kafka server: k1:9092\n        Status: N/A\n        Help: Output test not implemented for "
       "Kafka\n\nKafka server: k2:9092\n        Status: N/A\n        Help: Output test not "
       "implemented for Kafka\n\n",
       0},
      {"kafka without hosts", R"({"output":{"kafka":{"topic":"t"}}})",
       "Warning: output configuration did not load cleanly\n        Status: failure\n        "
       "Message: Failed to read kafka output configuration: No valid hosts provided\n" +
           kInspect + "\nKafka server:\n        Status: No valid hosts\n" + kInspect + "\n",
       StatusCode::NoValidHostsProvided},
      {"drevlo without hosts", R"({"output":{"drevlo":{"hosts":[""]}}})",
       "Warning: output configuration did not load cleanly\n        Status: failure\n        "
       "Message: Failed to read drevlo output configuration: No valid hosts provided\n" +
           kInspect + "\nDrevlo server:\n        Status: No valid hosts\n" + kInspect + "\n",
       StatusCode::NoValidHostsProvided},
      {"trovex without hosts", R"({"output":{"trovex":{}}})",
       "Trovex server:\n        Status: No valid hosts\n" + kInspect + "\n",
       StatusCode::NoValidHostsProvided},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusCode status = StatusCode::Undefined;
    EXPECT_EQ(Run(c.config, status), c.printed);
    EXPECT_EQ(status, c.status);
  }
}

TEST_F(TestOutputTest, TrovexHostsEachGetAnAttempt) {
  HttpTestServer server([](const HttpSeen& request, size_t) {
    HttpReply reply;
    reply.body = request.target.find("_cluster/health") != std::string::npos
                     ? R"({"status":"yellow"})"
                     : std::string(R"({"tagline":")") + Comms::kTrovexTagline + "\"}";
    return reply;
  });
  const std::string down = "http://127.0.0.1:" + std::to_string(ClosedPort());
  StatusCode status = StatusCode::Undefined;
  const std::string printed =
      Run(R"({"output":{"trovex":{"hosts":[")" + server.Url() + R"(",")" + down + R"("]}}})", status);
  EXPECT_EQ(printed, "Trovex server: " + server.Url() +
                         "\nWith proxy: none\n\n\tStatus: Success\n\nTrovex server: " + down +
                         "\nWith proxy: none\n\n\tStatus: Couldn't connect to server\n\tHelp: Make "
                         "sure the server address is correct and that hosts can connect to it\n\n");
  EXPECT_NE(status, 0);
}

TEST_F(TestOutputTest, DrevloHostCheckAndHealth) {
  DrevloTestServer drevlo;
  const std::string host = drevlo.Address();
  const std::string config = R"({"output":{"drevlo":{"hosts":[")" + host + R"("]}}})";
  const std::string head = "Drevlo server: " + host + "\nWith proxy: none\n\n";
  StatusCode status = StatusCode::Undefined;
  {
    HealthStub red(R"({"status":"red"})");
    if (!red.Bound()) GTEST_SKIP() << "port 9600 is taken on this machine";
    EXPECT_EQ(Run(config, status), head + "\tStatus: error (-294): Health status error\n\n");
    EXPECT_EQ(status, StatusCode::HealthStatusError);
  }
  {
    HealthStub green(R"({"status":"green"})");
    ASSERT_TRUE(green.Bound());
    EXPECT_EQ(Run(config, status), head + "\tStatus: Success\n\n");
    EXPECT_EQ(status, 0);
  }
  // The frame port answered, the health API did not: still a success.
  EXPECT_EQ(Run(config, status), head + "\tStatus: Success\n\n");
  EXPECT_EQ(status, 0);
  // The ping is not answered, so the server may count it after the client has gone.
  for (int i = 0; i < 200 && drevlo.Pings() < 3u; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(drevlo.Pings(), 3u);

  const std::string down = "127.0.0.1:" + std::to_string(ClosedPort());
  EXPECT_EQ(Run(R"({"output":{"drevlo":{"hosts":[")" + down + R"("]}}})", status),
            "Drevlo server: " + down +
                "\nWith proxy: none\n\n\tStatus: error (-273): Unable to connect to output server\n\n");
  EXPECT_EQ(status, StatusCode::UnableToConnectToOutputServer);
}

// The health API is asked at the bracketed address, not at the text before the first colon.
TEST_F(TestOutputTest, DrevloHealthOfAnIpv6Host) {
  DrevloTestServer drevlo(nullptr, "", "", true);
  HealthStub red(R"({"status":"red"})", true);
  if (!red.Bound()) GTEST_SKIP() << "port 9600 on ::1 is not available here";
  const std::string host = drevlo.Address();
  ASSERT_EQ(host.rfind("[::1]:", 0), 0u);
  StatusCode status = StatusCode::Undefined;
  EXPECT_EQ(Run(R"({"output":{"drevlo":{"hosts":[")" + host + R"("]}}})", status),
            "Drevlo server: " + host +
                "\nWith proxy: none\n\n\tStatus: error (-294): Health status error\n\n");
  EXPECT_EQ(status, StatusCode::HealthStatusError);
}

TEST_F(TestOutputTest, TheServiceEndsTheOutputBackoff) {
  Comms::OutputBackoff& backoff = Comms::State().backoff;
  backoff.Fail(1000);
  backoff.Fail(2000);
  ASSERT_NE(backoff.Deadline(), 0u);
  PolicyConfig::SetHubrikBackoff({4, 60});
  int checks = 0;
  Artifacts::SetUpdateCheckHook([&checks] {
    ++checks;
    return Artifacts::CheckTime{};
  });
  std::string reply;
  EXPECT_EQ(ServiceCommsFunctions::HandleTestOutput("", reply), 0);
  Artifacts::SetUpdateCheckHook(nullptr);
  EXPECT_EQ(backoff.Failures(), 0u);
  EXPECT_EQ(backoff.Deadline(), 0u);
  EXPECT_EQ(PolicyConfig::GetHubrikBackoff().failures, 0u);
  EXPECT_EQ(PolicyConfig::GetHubrikBackoff().delaySeconds, 0u);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(reply, ProxySettings::Instance().ToJson());
}

// A policy stand-in: the global source, the Hubrik hosts and the Hubrik proxy.
std::string ArtifactConfig(const std::string& globalUrl, const std::string& features,
                           const std::vector<std::string>& hubrikHosts,
                           const std::string& hubrikProxy, const std::string& manifest) {
  std::string hosts;
  for (const std::string& host : hubrikHosts) hosts += (hosts.empty() ? "\"" : ",\"") + host + "\"";
  return R"({"revision":"7","hubrik":{"hosts":[)" + hosts +
         R"(],"proxy_url":")" + hubrikProxy + R"(","access_api_key":"a2V5","agent":{"id":"ag"},"host":{"id":"ho"}},)"
         R"("output":{"file":{"path":"/tmp/o"}},"inputs":[{"name":"p","id":"i","revision":"3",)" +
         manifest + R"("policy":{"linux":{"advanced":{)" +
         (features.empty() ? "" : R"("allow_cloud_features":")" + features + R"(",)") +
         R"("artifacts":{"global":{"base_url":")" + globalUrl +
         R"(","manifest_relative_url":"/m/global.zip"}}}}}}]})";
}

const std::string kCertHelp =
    "\tHelp: Host needs to trust server cert or server cert needs to be added to Trovex/Hubrik "
    "config\n";

TEST_F(TestOutputTest, EveryHubrikHostThroughEveryProxyAndTheSkippedGlobalServer) {
  HttpTestServer global([](const HttpSeen&, size_t) { return HttpReply{}; });
  HttpTestServer refusing([](const HttpSeen&, size_t) {
    HttpReply reply;
    reply.code = 400;
    return reply;
  });
  const Issued self = TestPki::MakeSelfSigned("untrusted");
  HttpTestServer untrusted([](const HttpSeen&, size_t) { return HttpReply{}; }, self.certPem,
                           self.keyPem);
  HttpProxyServer proxy;
  // The user source names no proxy of its own: the Hubrik proxy, then a direct connection.
  ProxySettings::Instance().SetLookupTableOverride(ProxyKindUserArtifacts,
                                                   {"adv_user", "hubrik", "none"});
  ProxySettings::Instance().SetLookupTableOverride(ProxyKindGlobalArtifacts, {"none"});
  ProxySettings::Instance().Set(1, proxy.Url(), false);
  const std::string manifest =
      R"("artifact_manifest":{"artifacts":{"b-list":{"relative_url":"/a/b"},"a-list":{"sha":"x"},"c-list":{"relative_url":"/a/c"}}},)";
  StatusCode status = StatusCode::Undefined;
  const std::string printed =
      RunCommand(ArtifactConfig(global.Url(), "malware-lookup", {refusing.Url(), untrusted.Url()},
                         proxy.Url(), manifest),
          status);
  EXPECT_EQ(status, 0);

  const std::string badRequest =
      "\tStatus: HTTP code 400: Bad Request\n\tHelp: Possibly an invalid or inactive API key\n\n";
  const std::string expectedHead =
      "File output: /tmp/o\nGlobal artifact server: " + global.Url() +
      "\nWith proxy: none\n\n\tStatus: Skipped. Not configured or not allowed by policy\n\n" +
      "Hubrik server: " + refusing.Url() + "\nWith proxy: " + proxy.Url() + "\n\n" + badRequest +
      "Hubrik server: " + refusing.Url() + "\nWith proxy: none\n\n" + badRequest;
  ASSERT_EQ(printed.substr(0, std::min(printed.size(), expectedHead.size())), expectedHead);
  // The certificate blocks carry the transfer library's own detail text.
  std::string rest = printed.substr(expectedHead.size());
  for (const std::string& via : {proxy.Url(), std::string("none")}) {
    SCOPED_TRACE(via);
    const std::string head = "Hubrik server: " + untrusted.Url() + "\nWith proxy: " + via +
                             "\n\n\tStatus: SSL peer certificate or SSH remote key was not OK [";
    ASSERT_EQ(rest.compare(0, head.size(), head), 0) << rest;
    const size_t end = rest.find("]\n");
    ASSERT_NE(end, std::string::npos) << rest;
    EXPECT_GT(end, head.size()) << "no detail text";
    ASSERT_EQ(rest.compare(end + 2, kCertHelp.size() + 1, kCertHelp + "\n"), 0) << rest;
    rest = rest.substr(end + 2 + kCertHelp.size() + 1);
  }
  EXPECT_EQ(rest, "");

  EXPECT_TRUE(global.Seen().empty());
  const std::vector<HttpSeen> seen = refusing.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const HttpSeen& request : seen) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_NE(request.target.find("/a/b"), std::string::npos) << request.target;
    EXPECT_EQ(HeaderValue(request.head, "Norvane-Api-Version"), "2023-06-01");
    EXPECT_NE(request.head.find("a2V5"), std::string::npos) << "API key not sent";
    EXPECT_EQ(HeaderValue(request.head, "X-Norvane-QA"), "");
  }
  EXPECT_FALSE(proxy.Heads().empty());
}

TEST_F(TestOutputTest, AllowedGlobalServerAndAUserManifestWithoutArtifacts) {
  HttpTestServer global([](const HttpSeen&, size_t) { return HttpReply{}; });
  HttpTestServer hubrik([](const HttpSeen&, size_t) { return HttpReply{}; });
  ProxySettings::Instance().SetLookupTableOverride(ProxyKindUserArtifacts, {"none"});
  ProxySettings::Instance().SetLookupTableOverride(ProxyKindGlobalArtifacts, {"none"});
  StatusCode status = StatusCode::Undefined;
  EXPECT_EQ(RunCommand(ArtifactConfig(global.Url(), "", {hubrik.Url()}, "", ""), status),
            "File output: /tmp/o\nGlobal artifact server: " + global.Url() +
                "\nWith proxy: none\n\n\tStatus: Success\n\nHubrik server: " + hubrik.Url() +
                "\nWith proxy: none\n\n\tStatus: error (-33): Invalid configuration\n\n");
  EXPECT_EQ(status, 0);
  const std::vector<HttpSeen> seen = global.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/m/global.zip");
  EXPECT_EQ(HeaderValue(seen[0].head, "Norvane-Api-Version"), "");
  EXPECT_TRUE(hubrik.Seen().empty());
}

TEST_F(TestOutputTest, TheCommandStopsWithoutServiceConfigurationOrPolicy) {
  const auto read = [](StatusCode result) {
    return [result](std::string& out) {
      out = R"({"output":{"file":{"path":"/tmp/x"}}})";
      return result;
    };
  };
  const auto policy = [](bool has) { return [has](const Value::Map&) { return has; }; };
  struct Case {
    const char* name;
    bool serviceUp;
    StatusCode readStatus;
    bool hasPolicy;
    std::string printed;
    StatusCode status;
  } cases[] = {
      {"no service", false, StatusCode::Success, true,
       "Failed to retrieve proxy configuration from NorvaneEndpoint daemon\n\tHelp: Check if "
       "NorvaneEndpoint daemon is running\n",
       StatusCode::ExternalFailure},
      {"vault read fails", true, StatusCode::NotFound, true,
       "Error reading Zivededi config from vault\n", StatusCode::InvalidInput},
      {"no signed policy", true, StatusCode::Success, false,
       "Zivededi is not yet configured with a policy\n", StatusCode::InvalidConfiguration},
      {"runs", true, StatusCode::Success, true, "File output: /tmp/x\n", StatusCode::Success},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path socket =
        c.serviceUp ? ServiceComms::GetSocketPath()
                    : std::filesystem::path(root_.Path()) / "no-service.sock";
    StatusCode status = StatusCode::Undefined;
    const std::string text = Printed([&] {
      status = TestOutput::RunWith(socket, read(c.readStatus), policy(c.hasPolicy));
    });
    EXPECT_EQ(AfterBanner(text), c.printed);
    EXPECT_NE(text.find("Testing connections\n\n"), std::string::npos);
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "PolicyOutputs.h"
#include "ProxySettings.h"
#include "Value.h"
#include "support/LogCapture.h"

namespace {

Value::Map Policy(const std::string& json) {
  Value::Map policy;
  EXPECT_EQ(policy.ParseJson(json, false), StatusCode::Success) << json;
  return policy;
}

std::string Hosts(const std::vector<std::string>& hosts) {
  std::string out = "[";
  for (const auto& host : hosts) out += (out.size() > 1 ? ",\"" : "\"") + host + "\"";
  return out + "]";
}

class DrevloSettingsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ProxySettings::Instance().Set(2, "", false);
    ProxySettings::Instance().RestoreDefaultTable();
  }
};

TEST_F(DrevloSettingsTest, HostsGetTheDefaultPort) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    std::vector<std::string> expected;
    int32_t status;
  } cases[] = {
      {"name without port", {"drevlo.test"}, {"drevlo.test:5044"}, 0},
      {"name with port", {"drevlo.test:6000"}, {"drevlo.test:6000"}, 0},
      {"bracketed IPv6 without port", {"[fd00::1]"}, {"[fd00::1]:5044"}, 0},
      {"bracketed IPv6 with port", {"[fd00::1]:7000"}, {"[fd00::1]:7000"}, 0},
      {"unbracketed IPv6 left alone", {"fd00::1"}, {"fd00::1"}, 0},
      {"empty entries dropped", {"", "a", ""}, {"a:5044"}, 0},
      {"only empty entries", {""}, {}, StatusCode::NoValidHostsProvided},
      {"no hosts", {}, {}, StatusCode::NoValidHostsProvided},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Map policy = Policy(R"({"output":{"drevlo":{"hosts":)" + Hosts(c.hosts) + "}}}");
    Value::Map response;
    Comms::DrevloSettings settings;
    settings.hosts = {"left:1"};
    LogCapture log;
    EXPECT_EQ(PolicyOutputs::ReadDrevloSettings(policy, response, settings), c.status);
    EXPECT_EQ(settings.hosts, c.expected);
    const size_t empties = std::count(c.hosts.begin(), c.hosts.end(), "");
    EXPECT_EQ(log.Count("Empty host provided, ignoring it"), empties);
  }
}

TEST_F(DrevloSettingsTest, ReadsEachKeyAndKeepsDefaults) {
  Comms::DrevloSettings fresh;
  Value::Map response;
  Value::Map bare = Policy(R"({"output":{"drevlo":{"hosts":["h"]}}})");
  Comms::DrevloSettings settings;
  EXPECT_EQ(PolicyOutputs::ReadDrevloSettings(bare, response, settings), 0);
  EXPECT_EQ(settings.bulkMaxSize, 2048u);
  EXPECT_EQ(settings.compressionLevel, 3);
  EXPECT_EQ(settings.timeoutSeconds, 60u);
  EXPECT_EQ(settings.delaySeconds, 30u);
  EXPECT_FALSE(settings.tls.enabled);

  Value::Map full = Policy(R"({"output":{"drevlo":{"hosts":["h:1"],"bulk_max_size":100,
      "compression_level":9,"timeout":5,"ssl":{"verification_mode":"none"},
      "proxy_url":"socks5://proxy.test:1080"}},
      "inputs":[{"policy":{"linux":{"advanced":{"drevlo":{"delay":2}}}}}]})");
  EXPECT_EQ(PolicyOutputs::ReadDrevloSettings(full, response, settings), 0);
  EXPECT_EQ(settings.bulkMaxSize, 100u);
  EXPECT_EQ(settings.compressionLevel, 9);
  EXPECT_EQ(settings.timeoutSeconds, 5u);
  EXPECT_EQ(settings.delaySeconds, 2u);
  EXPECT_TRUE(settings.tls.enabled);
  EXPECT_FALSE(settings.tls.verifyPeer);
  ProxySettings::Instance().SetLookupTableOverride(ProxyKindOutput, {"output"});
  EXPECT_EQ(ProxySettings::Instance().GetCurrent(ProxyKindOutput), "socks5://proxy.test:1080");

  // Out of the 16-bit range: reported missing, the level kept.
  Value::Map wide = Policy(R"({"output":{"drevlo":{"hosts":["h"],"compression_level":40000}}})");
  LogCapture log;
  EXPECT_EQ(PolicyOutputs::ReadDrevloSettings(wide, response, settings), 0);
  EXPECT_EQ(settings.compressionLevel, 9);
  EXPECT_EQ(log.Count("field (output.drevlo.compression_level) not found in config"), 1u);
}

TEST_F(DrevloSettingsTest, HostListStopsAtFiveThousand) {
  std::vector<std::string> hosts;
  for (int i = 0; i < 5001; ++i) hosts.push_back("h" + std::to_string(i));
  Value::Map policy = Policy(R"({"output":{"drevlo":{"hosts":)" + Hosts(hosts) + "}}}");
  Value::Map response;
  Comms::DrevloSettings settings;
  EXPECT_EQ(PolicyOutputs::ReadDrevloSettings(policy, response, settings), 0);
  ASSERT_EQ(settings.hosts.size(), 5000u);
  EXPECT_EQ(settings.hosts.back(), "h4999:5044");
}

TEST_F(DrevloSettingsTest, TlsFailureAndMissingHostsBothReport) {
  Value::Map badTls = Policy(
      R"({"output":{"drevlo":{"hosts":["h"],"ssl":{"verification_mode":"sometimes"}}}})");
  Value::Map response;
  Comms::DrevloSettings settings;
  const int32_t tlsStatus = PolicyOutputs::ReadDrevloSettings(badTls, response, settings);
  EXPECT_NE(tlsStatus, 0);
  EXPECT_EQ(settings.hosts, std::vector<std::string>{"h:5044"});

  // The missing hosts replace an earlier failure.
  Value::Map both = Policy(R"({"output":{"drevlo":{"ssl":{"verification_mode":"sometimes"}}}})");
  EXPECT_EQ(PolicyOutputs::ReadDrevloSettings(both, response, settings),
            StatusCode::NoValidHostsProvided);
}

}  // namespace

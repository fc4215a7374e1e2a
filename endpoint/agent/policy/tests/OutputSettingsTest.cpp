#include <gtest/gtest.h>

#include <string>

#include "PolicyOutputs.h"
#include "ProxySettings.h"
#include "Value.h"
#include "support/LogCapture.h"

namespace {

Value::Map OutputPolicy(const std::string& json) {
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
    Value::Map policy = OutputPolicy(R"({"output":{"drevlo":{"hosts":)" + Hosts(c.hosts) + "}}}");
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
  Value::Map bare = OutputPolicy(R"({"output":{"drevlo":{"hosts":["h"]}}})");
  Comms::DrevloSettings settings;
  EXPECT_EQ(PolicyOutputs::ReadDrevloSettings(bare, response, settings), 0);
  EXPECT_EQ(settings.bulkMaxSize, 2048u);
  EXPECT_EQ(settings.compressionLevel, 3);
  EXPECT_EQ(settings.timeoutSeconds, 60u);
  EXPECT_EQ(settings.delaySeconds, 30u);
  EXPECT_FALSE(settings.tls.enabled);

  Value::Map full = OutputPolicy(R"({"output":{"drevlo":{"hosts":["h:1"],"bulk_max_size":100,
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
  Value::Map wide = OutputPolicy(R"({"output":{"drevlo":{"hosts":["h"],"compression_level":40000}}})");
  LogCapture log;
  EXPECT_EQ(PolicyOutputs::ReadDrevloSettings(wide, response, settings), 0);
  EXPECT_EQ(settings.compressionLevel, 9);
  EXPECT_EQ(log.Count("field (output.drevlo.compression_level) not found in config"), 1u);
}

TEST_F(DrevloSettingsTest, HostListStopsAtFiveThousand) {
  std::vector<std::string> hosts;
  for (int i = 0; i < 5001; ++i) hosts.push_back("h" + std::to_string(i));
  Value::Map policy = OutputPolicy(R"({"output":{"drevlo":{"hosts":)" + Hosts(hosts) + "}}}");
  Value::Map response;
  Comms::DrevloSettings settings;
  EXPECT_EQ(PolicyOutputs::ReadDrevloSettings(policy, response, settings), 0);
  ASSERT_EQ(settings.hosts.size(), 5000u);
  EXPECT_EQ(settings.hosts.back(), "h4999:5044");
}

TEST_F(DrevloSettingsTest, TlsFailureAndMissingHostsBothReport) {
  Value::Map badTls = OutputPolicy(
      R"({"output":{"drevlo":{"hosts":["h"],"ssl":{"verification_mode":"sometimes"}}}})");
  Value::Map response;
  Comms::DrevloSettings settings;
  const int32_t tlsStatus = PolicyOutputs::ReadDrevloSettings(badTls, response, settings);
  EXPECT_NE(tlsStatus, 0);
  EXPECT_EQ(settings.hosts, std::vector<std::string>{"h:5044"});

  // The missing hosts replace an earlier failure.
  Value::Map both = OutputPolicy(R"({"output":{"drevlo":{"ssl":{"verification_mode":"sometimes"}}}})");
  EXPECT_EQ(PolicyOutputs::ReadDrevloSettings(both, response, settings),
            StatusCode::NoValidHostsProvided);
}

}  // namespace

namespace {

using Comms::KafkaAuthType;
using Comms::KafkaCompression;
using Comms::KafkaPartitionerKind;
using Comms::KafkaSaslMechanism;

// A Kafka output section with two brokers and a topic, extended by members.
Value::Map KafkaPolicy(const std::string& members = "", const std::string& hosts = R"(["a:9092","b:9092"])") {
  return OutputPolicy(R"({"output":{"kafka":{"hosts":)" + hosts + R"(,"topic":"logs-%{[data_stream.dataset]}")" +
                (members.empty() ? "" : "," + members) + "}}}");
}

TEST(KafkaSettingsTest, EarlyReturns) {
  struct Case {
    const char* name;
    std::string json;
    int32_t status;
    const char* logged;
  } cases[] = {
      {"no hosts", R"({"output":{"kafka":{"topic":"t"}}})", StatusCode::NoValidHostsProvided,
       "No valid hosts for Kafka output"},
      {"only empty hosts", R"({"output":{"kafka":{"hosts":[""],"topic":"t"}}})",
       StatusCode::NoValidHostsProvided, "Empty host provided, ignoring it"},
      {"no topic", R"({"output":{"kafka":{"hosts":["a"]}}})", StatusCode::InvalidConfiguration,
       "Failed to initialize kafka configuration: Invalid configuration"},
      {"empty topic", R"({"output":{"kafka":{"hosts":["a"],"topic":""}}})",
       StatusCode::InvalidKafkaTopic, "Failed to initialize kafka configuration: Invalid kafka topic"},
      {"sasl without user", R"({"output":{"kafka":{"hosts":["a"],"topic":"t","ssl":{},
         "sasl":{"mechanism":"plain"},"password":"p"}}})", StatusCode::InvalidConfiguration, nullptr},
      {"unknown mechanism", R"({"output":{"kafka":{"hosts":["a"],"topic":"t","ssl":{},
         "sasl":{"mechanism":"GSSAPI"},"username":"u","password":"p"}}})",
       StatusCode::UnknownKafkaSaslType, "Unknown Kafka sasl type: gssapi"},
      {"the word unknown is no mechanism", R"({"output":{"kafka":{"hosts":["a"],"topic":"t","ssl":{},
         "sasl":{"mechanism":"UNKNOWN"},"username":"u","password":"p"}}})",
       StatusCode::UnknownKafkaSaslType, "Unknown Kafka sasl type: unknown"},
      {"empty key", R"({"output":{"kafka":{"hosts":["a"],"topic":"t","key":""}}})",
       StatusCode::InvalidConfiguration, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Map response;
    Comms::KafkaOutputSettings settings;
    LogCapture log;
    EXPECT_EQ(PolicyOutputs::ReadKafkaSettings(OutputPolicy(c.json), response, settings), c.status);
    if (c.logged) {
      EXPECT_EQ(log.Count(c.logged), 1u);
    }
    // An early return leaves the later members as constructed.
    EXPECT_EQ(settings.timeoutSeconds, 30u);
  }
}

TEST(KafkaSettingsTest, ReadsEachKey) {
  Value::Map response;
  Comms::KafkaOutputSettings settings;
  ASSERT_EQ(PolicyOutputs::ReadKafkaSettings(
                KafkaPolicy(R"("key":"%{[host.name]}","client_id":"c",
                  "timeout":5,"broker_timeout":3,"required_acks":0,
                  "headers":[{"key":"k1","value":"v1"},{"key":"k2"},{"key":"k3","value":"v3"}])",
                            R"(["a:1","","b:2"])"),
                response, settings),
            0);
  EXPECT_EQ(settings.hosts, (std::vector<std::string>{"a:1", "b:2"}));
  ASSERT_NE(settings.defaultTopic, nullptr);
  EXPECT_EQ(settings.defaultTopic->text, "logs-%{[data_stream.dataset]}");
  ASSERT_EQ(settings.defaultTopic->fields.size(), 1u);
  EXPECT_TRUE(settings.keyFormat.parsed);
  EXPECT_EQ(settings.keyFormat.fields.at(0).path, "host.name");
  EXPECT_EQ(settings.clientId, "c");
  EXPECT_EQ(settings.timeoutSeconds, 5u);
  EXPECT_EQ(settings.brokerTimeoutSeconds, 3u);
  EXPECT_EQ(settings.requiredAcks, 0u);
  ASSERT_EQ(settings.headers.size(), 1u);
  EXPECT_EQ(settings.headers[0]->value, "v1");
  EXPECT_EQ(settings.authType, KafkaAuthType::Plaintext);
  EXPECT_EQ(settings.compression, KafkaCompression::Gzip);
  EXPECT_EQ(settings.partitioner, KafkaPartitionerKind::Hash);
  EXPECT_TRUE(settings.topicRules.empty());
}

TEST(KafkaSettingsTest, SecurityCompressionAndPartitioner) {
  struct Case {
    const char* name;
    std::string members;
    KafkaAuthType auth;
    KafkaSaslMechanism mechanism;
    const char* username;
    KafkaCompression compression;
    uint32_t level;
    KafkaPartitionerKind partitioner;
    std::vector<std::string> hashFields;
    uint32_t group;
    const char* logged;
  } cases[] = {
      {"sasl without ssl stays unused", R"("sasl":{"mechanism":"plain"},"username":"u","password":"p")",
       KafkaAuthType::Plaintext, KafkaSaslMechanism::None, "", KafkaCompression::Gzip, 4,
       KafkaPartitionerKind::Hash, {}, 0, "Kafka SASL settings ignored"},
      {"ssl without mechanism", R"("ssl":{})", KafkaAuthType::Tls, KafkaSaslMechanism::None, "",
       KafkaCompression::Gzip, 4, KafkaPartitionerKind::Hash, {}, 0,
       "field (output.kafka.sasl.mechanism) not found in config"},
      {"scram in capitals", R"("ssl":{},"sasl":{"mechanism":"SCRAM-SHA-512"},"username":"u","password":"p")",
       KafkaAuthType::SaslTls, KafkaSaslMechanism::ScramSha512, "u", KafkaCompression::Gzip, 4,
       KafkaPartitionerKind::Hash, {}, 0, nullptr},
      {"plain and snappy", R"("ssl":{},"sasl":{"mechanism":"Plain"},"username":"u","password":"p","compression":"snappy")",
       KafkaAuthType::SaslTls, KafkaSaslMechanism::Plain, "u", KafkaCompression::Snappy, 4,
       KafkaPartitionerKind::Hash, {}, 0, nullptr},
      {"scram 256 and no compression", R"("ssl":{},"sasl":{"mechanism":"scram-sha-256"},"username":"u","password":"p","compression":"NONE")",
       KafkaAuthType::SaslTls, KafkaSaslMechanism::ScramSha256, "u", KafkaCompression::None, 4,
       KafkaPartitionerKind::Hash, {}, 0, nullptr},
      {"the word unknown is no codec", R"("compression":"unknown","compression_level":7)",
       KafkaAuthType::Plaintext, KafkaSaslMechanism::None, "", KafkaCompression::Gzip, 4,
       KafkaPartitionerKind::Hash, {}, 0, "Invalid kafka compression value: unknown"},
      {"lz4 with level", R"("compression":"LZ4","compression_level":7)", KafkaAuthType::Plaintext,
       KafkaSaslMechanism::None, "", KafkaCompression::Lz4, 7, KafkaPartitionerKind::Hash, {}, 0,
       nullptr},
      {"unknown compression", R"("compression":"brotli","compression_level":7)",
       KafkaAuthType::Plaintext, KafkaSaslMechanism::None, "", KafkaCompression::Gzip, 4,
       KafkaPartitionerKind::Hash, {}, 0, "Invalid kafka compression value: brotli"},
      {"level without compression ignored", R"("compression_level":7)", KafkaAuthType::Plaintext,
       KafkaSaslMechanism::None, "", KafkaCompression::Gzip, 4, KafkaPartitionerKind::Hash, {}, 0,
       nullptr},
      {"hash wins over random", R"("partition":{"random":{"group_events":3},"hash":{"hash":"a.b,c.d","random":false}})",
       KafkaAuthType::Plaintext, KafkaSaslMechanism::None, "", KafkaCompression::Gzip, 4,
       KafkaPartitionerKind::Hash, {"a.b", "c.d"}, 0, nullptr},
      {"one hash field without a comma", R"("partition":{"hash":{"hash":"host.name"}})",
       KafkaAuthType::Plaintext, KafkaSaslMechanism::None, "", KafkaCompression::Gzip, 4,
       KafkaPartitionerKind::Hash, {"host.name"}, 0, nullptr},
      {"round robin", R"("partition":{"round_robin":{"group_events":2}})", KafkaAuthType::Plaintext,
       KafkaSaslMechanism::None, "", KafkaCompression::Gzip, 4, KafkaPartitionerKind::RoundRobin, {},
       2, nullptr},
      {"random", R"("partition":{"random":{"group_events":3}})", KafkaAuthType::Plaintext,
       KafkaSaslMechanism::None, "", KafkaCompression::Gzip, 4, KafkaPartitionerKind::Random, {}, 3,
       nullptr},
      {"unknown partitioner", R"("partition":{"sticky":{}})", KafkaAuthType::Plaintext,
       KafkaSaslMechanism::None, "", KafkaCompression::Gzip, 4, KafkaPartitionerKind::Hash, {}, 0,
       "Invalid kafka partition value: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Map response;
    Comms::KafkaOutputSettings settings;
    LogCapture log;
    EXPECT_EQ(PolicyOutputs::ReadKafkaSettings(KafkaPolicy(c.members), response, settings), 0);
    EXPECT_EQ(settings.authType, c.auth);
    EXPECT_EQ(settings.saslMechanism, c.mechanism);
    EXPECT_EQ(settings.username, c.username);
    EXPECT_EQ(settings.compression, c.compression);
    EXPECT_EQ(settings.compressionLevel, c.level);
    EXPECT_EQ(settings.partitioner, c.partitioner);
    EXPECT_EQ(settings.hashFields, c.hashFields);
    EXPECT_EQ(settings.groupEvents, c.group);
    if (c.logged) {
      EXPECT_EQ(log.Count(c.logged), 1u);
    }
    // Credentials never reach a log line.
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find("\"p\""), std::string::npos) << line;
  }
}

TEST(KafkaSettingsTest, HostListStopsAtFiveThousand) {
  std::vector<std::string> hosts;
  for (int i = 0; i < 5001; ++i) hosts.push_back("k" + std::to_string(i));
  Value::Map response;
  Comms::KafkaOutputSettings settings;
  EXPECT_EQ(PolicyOutputs::ReadKafkaSettings(KafkaPolicy("", Hosts(hosts)), response, settings), 0);
  ASSERT_EQ(settings.hosts.size(), 5000u);
  EXPECT_EQ(settings.hosts.back(), "k4999");
}

}  // namespace

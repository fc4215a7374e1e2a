#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FormatString.h"
#include "KafkaClient.h"
#include "KafkaPartitioner.h"
#include "Value.h"
#include "support/LogCapture.h"

namespace {

using Comms::KafkaOutputSettings;
using Comms::KafkaPartitionerKind;
using Comms::Kafka::Partitioner;

Value::Map Json(const std::string& text) {
  Value::Map map;
  EXPECT_EQ(map.ParseJson(text, false), StatusCode::Success) << text;
  return map;
}

TEST(FormatStringTest, ParsesAndResolvesReferences) {
  const std::string doc =
      R"({"data_stream":{"dataset":"endpoint.alerts"},"a":"x","b":"%{[c]}","c":"y",
          "n":42,"s":-3,"t":true,"m":{"k":1},"l":[1,2]})";
  struct Case {
    const char* text;
    std::vector<std::string> paths;
    int32_t resolveStatus;
    const char* resolved;
  } cases[] = {
      {"logs-%{[data_stream.dataset]}", {"data_stream.dataset"}, 0, "logs-endpoint.alerts"},
      {"plain", {}, 0, "plain"},
      {"%{[a]}-%{[a]}", {"a", "a"}, 0, "x-x"},
      {"%{[]}", {}, 0, "%{[]}"},
      {"%{[a]}%{[c]}", {"a", "c"}, 0, "xy"},
      // The value of b holds the placeholder of c, which the next reference replaces.
      {"%{[b]}/%{[c]}", {"b", "c"}, 0, "y/y"},
      {"%{[n]}.%{[s]}.%{[t]}", {"n", "s", "t"}, 0, "42.-3.true"},
      {"%{[m]}", {"m"}, StatusCode::InvalidType, nullptr},
      {"%{[l]}", {"l"}, StatusCode::InvalidType, nullptr},
      {"%{[missing]}", {"missing"}, StatusCode::NotFound, nullptr},
  };
  Value::Map document = Json(doc);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FormatString format;
    ASSERT_EQ(format.Parse(c.text), 0);
    EXPECT_TRUE(format.parsed);
    std::vector<std::string> paths;
    for (const auto& field : format.fields) paths.push_back(field.path);
    EXPECT_EQ(paths, c.paths);
    std::string out;
    const int32_t status = format.Resolve(document, out);
    if (c.resolveStatus == StatusCode::InvalidType) {
      EXPECT_NE(status, 0);
    } else {
      EXPECT_EQ(status, c.resolveStatus);
    }
    if (c.resolved) {
      EXPECT_EQ(out, c.resolved);
    }
  }
  FormatString empty;
  EXPECT_EQ(empty.Parse(""), StatusCode::InvalidConfiguration);
  std::string out = "kept";
  EXPECT_EQ(empty.Resolve(document, out), StatusCode::InvalidValue);
  EXPECT_EQ(out, "kept");
}

TEST(FormatStringTest, TopicsFallBackWithoutAUsableDefault) {
  auto plain = std::make_shared<KafkaTopic>();
  ASSERT_EQ(plain->Parse("events"), 0);
  auto templated = std::make_shared<KafkaTopic>();
  ASSERT_EQ(templated->Parse("logs-%{[ds]}"), 0);
  LogCapture log;
  EXPECT_EQ(KafkaTopicResolver::ResolveDefault(plain), "events");
  EXPECT_EQ(KafkaTopicResolver::ResolveDefault(templated), "norvane-tessary-default-topic");
  EXPECT_EQ(KafkaTopicResolver::ResolveDefault(nullptr), "norvane-tessary-default-topic");
  EXPECT_EQ(log.Count("Failed to resolve default topic, using fallback: norvane-tessary-default-topic"), 2u);

  auto equals = std::make_shared<KafkaTopic>();
  ASSERT_EQ(equals->Parse("by-host"), 0);
  equals->condition = TopicCondition::Equals;
  equals->field = "host.name";
  equals->value = "h1";
  auto contains = std::make_shared<KafkaTopic>();
  ASSERT_EQ(contains->Parse("any-%{[ds]}"), 0);
  contains->condition = TopicCondition::Contains;
  contains->field = "host.name";
  contains->value = "";
  auto regexp = std::make_shared<KafkaTopic>();
  ASSERT_EQ(regexp->Parse("rx"), 0);
  regexp->condition = TopicCondition::Regexp;
  regexp->field = "ds";
  ASSERT_EQ(regexp->regex->Compile("^proc", 0), 0);

  struct Case {
    const char* name;
    std::shared_ptr<KafkaTopic> fallback;
    KafkaTopicList rules;
    std::string document;
    int32_t status;
    const char* topic;
  } cases[] = {
      {"default with reference", templated, {}, R"({"ds":"net"})", 0, "logs-net"},
      {"default field missing", templated, {}, R"({"x":1})", StatusCode::NotFound, nullptr},
      {"no default", nullptr, {}, R"({"ds":"net"})", StatusCode::InvalidKafkaTopic, nullptr},
      {"equals first", plain, {equals, contains}, R"({"host":{"name":"h1"},"ds":"d"})", 0, "by-host"},
      {"empty contains matches", plain, {equals, contains}, R"({"host":{"name":"h2"},"ds":"d"})", 0,
       "any-d"},
      {"unreadable field skips the rule", plain, {equals}, R"({"ds":"d"})", 0, "events"},
      {"regexp", plain, {regexp}, R"({"ds":"process"})", 0, "rx"},
      {"regexp misses", plain, {regexp}, R"({"ds":"file"})", 0, "events"},
      {"document without keys", plain, {}, R"({})",
       StatusCode::AnInvalidOrCorruptedDocumentWasFoundInTheStore, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(KafkaTopicResolver::Resolve(c.fallback, c.rules, Json(c.document), out), c.status);
    if (c.topic) {
      EXPECT_EQ(out, c.topic);
    }
  }
}

KafkaOutputSettings PartitionerSettings(KafkaPartitionerKind kind, uint32_t group = 1,
                                        std::vector<std::string> fields = {},
                                        const std::string& key = "") {
  KafkaOutputSettings settings;
  settings.partitioner = kind;
  settings.groupEvents = group;
  settings.hashFields = std::move(fields);
  if (!key.empty()) {
    EXPECT_EQ(settings.keyFormat.Parse(key), 0);
  }
  return settings;
}

std::vector<int32_t> Choices(Partitioner& partitioner, const std::string& topic, size_t n,
                             const std::string& document = R"({"a":1})") {
  Value::Map map = Json(document);
  std::vector<int32_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(partitioner.Choose(map, topic));
  return out;
}

TEST(KafkaPartitionerTest, RoundRobinAndRandomGroups) {
  struct Case {
    const char* name;
    KafkaPartitionerKind kind;
    uint32_t group;
    std::vector<int> randoms;
    size_t count;
    std::vector<int32_t> expected;
  } cases[] = {
      {"round robin 1", KafkaPartitionerKind::RoundRobin, 1, {}, 5, {3, 5, 7, 3, 5}},
      {"round robin 2", KafkaPartitionerKind::RoundRobin, 2, {}, 7, {3, 3, 5, 5, 7, 7, 3}},
      {"round robin 0 never advances", KafkaPartitionerKind::RoundRobin, 0, {}, 4, {3, 3, 3, 3}},
      {"random 1", KafkaPartitionerKind::Random, 1, {1, 2, 0, 4}, 4, {5, 7, 3, 5}},
      {"random 3", KafkaPartitionerKind::Random, 3, {2, 0, 0, 1, 9, 9, 0}, 7, {7, 7, 7, 5, 5, 5, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto partitioner = Partitioner::Create(PartitionerSettings(c.kind, c.group));
    size_t next = 0;
    partitioner->random = [&] { return c.randoms.at(next++); };
    partitioner->UpdatePartitionInfo("t", {3, 5, 7});
    EXPECT_EQ(Choices(*partitioner, "t", c.count), c.expected);
  }

  // Without partition information the choice is the producer's; round robin still advances.
  auto robin = Partitioner::Create(PartitionerSettings(KafkaPartitionerKind::RoundRobin, 1));
  EXPECT_EQ(Choices(*robin, "t", 2), (std::vector<int32_t>{-1, -1}));
  robin->UpdatePartitionInfo("t", {3, 5, 7});
  EXPECT_EQ(Choices(*robin, "t", 1), std::vector<int32_t>{7});
  LogCapture log;
  robin->UpdatePartitionInfo("t", {});
  EXPECT_EQ(Choices(*robin, "t", 1), std::vector<int32_t>{-1});
  EXPECT_EQ(log.Count("Kafka partition metadata for topic t did not include any partitions"), 1u);

  // A random group whose topic loses its partitions ends.
  auto random = Partitioner::Create(PartitionerSettings(KafkaPartitionerKind::Random, 3));
  random->random = [] { return 1; };
  random->UpdatePartitionInfo("t", {3, 5, 7});
  EXPECT_EQ(Choices(*random, "t", 1), std::vector<int32_t>{5});
  random->UpdatePartitionInfo("t", {});
  EXPECT_EQ(Choices(*random, "t", 1), std::vector<int32_t>{-1});
}

uint32_t Fnv(const std::vector<uint8_t>& bytes) {
  return Comms::Kafka::HashPartitioner::Fnv1a(bytes.data(), bytes.size());
}

TEST(KafkaPartitionerTest, HashOverFieldsThenKeyThenRandom) {
  EXPECT_EQ(Fnv({}), 2166136261u);
  EXPECT_EQ(Fnv({'a'}), 0xe40c292cu);
  const std::vector<int32_t> ids{10, 11, 12, 13, 14, 15, 16};
  auto index = [&](uint32_t hash) { return ids[(hash & 0x7fffffffu) % ids.size()]; };
  const int32_t ofOne = index(Fnv({1, 0, 0, 0, 0, 0, 0, 0}));
  const int32_t ofText = index(Fnv({'1'}));
  const int32_t ofKey = index(Fnv({'k', '-', 'x'}));
  ASSERT_NE(ofOne, ofText);

  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::string key;
    std::string document;
    int32_t expected;
    const char* logged;
  } cases[] = {
      {"unsigned 1", {"e.n"}, "", R"({"e":{"n":1}})", ofOne, "from hashes"},
      {"signed 1 feeds the same bytes", {"e.n"}, "", R"({"e":{"n":-1}})",
       index(Fnv({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})), "from hashes"},
      {"text 1", {"e.n"}, "", R"({"e":{"n":"1"}})", ofText, "from hashes"},
      {"bool", {"e.n"}, "", R"({"e":{"n":true}})", index(Fnv({1})), "from hashes"},
      {"top-level path goes to the key", {"n"}, "k-%{[v]}", R"({"n":1,"v":"x"})", ofKey, "from key"},
      {"list goes to the key", {"e.n"}, "k-%{[v]}", R"({"e":{"n":[1]},"v":"x"})", ofKey,
       "cannot hash field value of type Vector"},
      {"map goes to the key", {"e.n"}, "k-%{[v]}", R"({"e":{"n":{}},"v":"x"})", ofKey,
       "cannot hash field value of type Map"},
      {"null goes to the key", {"e.n"}, "k-%{[v]}", R"({"e":{"n":null},"v":"x"})", ofKey,
       "cannot hash field value of type null"},
      {"absent field goes to the key", {"e.n"}, "k-%{[v]}", R"({"e":{},"v":"x"})", ofKey, "from key"},
      {"no key: random", {"e.n"}, "", R"({"e":{}})", ids[4], "randomly"},
      {"no fields: key", {}, "k-%{[v]}", R"({"v":"x"})", ofKey, "from key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto partitioner =
        Partitioner::Create(PartitionerSettings(KafkaPartitionerKind::Hash, 0, c.fields, c.key));
    partitioner->random = [] { return 4; };
    partitioner->UpdatePartitionInfo("t", ids);
    LogCapture log;
    EXPECT_EQ(Choices(*partitioner, "t", 1, c.document), std::vector<int32_t>{c.expected});
    EXPECT_EQ(log.Count(c.logged), 1u);
  }

  // The order of the fields matters.
  auto ab = Partitioner::Create(PartitionerSettings(KafkaPartitionerKind::Hash, 0, {"e.a", "e.b"}));
  auto ba = Partitioner::Create(PartitionerSettings(KafkaPartitionerKind::Hash, 0, {"e.b", "e.a"}));
  ab->UpdatePartitionInfo("t", ids);
  ba->UpdatePartitionInfo("t", ids);
  const std::string doc = R"({"e":{"a":"left","b":"right"}})";
  EXPECT_EQ(Choices(*ab, "t", 1, doc)[0],
            index(Fnv({'l', 'e', 'f', 't', 'r', 'i', 'g', 'h', 't'})));
  EXPECT_EQ(Choices(*ba, "t", 1, doc)[0],
            index(Fnv({'r', 'i', 'g', 'h', 't', 'l', 'e', 'f', 't'})));

  LogCapture log;
  KafkaOutputSettings odd;
  odd.partitioner = static_cast<KafkaPartitionerKind>(9);
  EXPECT_NE(std::dynamic_pointer_cast<Comms::Kafka::HashPartitioner>(Partitioner::Create(odd)),
            nullptr);
  EXPECT_EQ(log.Count("Unknown partitioner type requested (9) returing default hash partitioner"), 1u);
}

// A producer that only answers metadata requests, counting them.
class MetadataProducer : public Comms::Kafka::IKafkaProducer {
 public:
  void Send(const kafka::ProducerRecord&, kafka::DeliveryCallback) override {}
  kafka::Error Flush(int64_t) override { return kafka::Error(); }
  kafka::Error Flush() override { return kafka::Error(); }
  kafka::Error Purge() override { return kafka::Error(); }
  std::optional<kafka::BrokerMetadata> FetchBrokerMetadata(const std::string& topic) override {
    ++fetches;
    if (!answer) return std::nullopt;
    return kafka::BrokerMetadata{topic, partitions};
  }
  rd_kafka_t* GetClientHandle() override { return nullptr; }

  int fetches = 0;
  bool answer = true;
  std::vector<int32_t> partitions{2, 0, 1};
};

TEST(KafkaRouteTest, RoutesTopicKeyAndPartitionAndCachesMetadata) {
  auto session = std::make_shared<Comms::Kafka::KafkaClient::KafkaClientSession>();
  auto producer = std::make_shared<MetadataProducer>();
  session->producer = producer;
  session->default_topic = std::make_shared<KafkaTopic>();
  ASSERT_EQ(session->default_topic->Parse("logs-%{[ds]}"), 0);
  session->partitioner = Partitioner::Create(PartitionerSettings(KafkaPartitionerKind::RoundRobin));
  uint64_t now = 1000;
  session->partitioner->nowMs = [&] { return now; };

  auto route = [&](const std::string& json) {
    Comms::DataStreamDocument out;
    session->RouteDocument(Json(json), out);
    return out;
  };
  Comms::DataStreamDocument first = route(R"({"ds":"net"})");
  EXPECT_EQ(first.kafka_topic, "logs-net");
  EXPECT_EQ(first.kafka_key, "norvane-tessary-default-key");
  EXPECT_EQ(first.kafka_partition, 0);
  EXPECT_FALSE(first.kafka_partition_unassigned);
  EXPECT_EQ(route(R"({"ds":"net"})").kafka_partition, 1);
  EXPECT_EQ(producer->fetches, 1);
  now += 300000;
  EXPECT_EQ(route(R"({"ds":"net"})").kafka_partition, 2);
  EXPECT_EQ(producer->fetches, 1);
  now += 1;
  route(R"({"ds":"net"})");
  EXPECT_EQ(producer->fetches, 2);

  // A document whose topic falls back causes no query and stays unassigned.
  Comms::DataStreamDocument fallback = route(R"({"other":1})");
  EXPECT_EQ(fallback.kafka_topic, "norvane-tessary-default-topic");
  EXPECT_TRUE(fallback.kafka_partition_unassigned);
  EXPECT_EQ(producer->fetches, 2);

  // Empty metadata forgets the topic; every document asks again.
  producer->partitions.clear();
  LogCapture log;
  Comms::DataStreamDocument empty = route(R"({"ds":"dns"})");
  EXPECT_TRUE(empty.kafka_partition_unassigned);
  route(R"({"ds":"dns"})");
  EXPECT_EQ(producer->fetches, 4);
  EXPECT_EQ(log.Count("Kafka broker metadata returned zero partitions for topic: logs-dns"), 2u);

  // The key template with a missing field keeps what it replaced so far.
  ASSERT_EQ(session->key_format.Parse("%{[ds]}-%{[nope]}"), 0);
  EXPECT_EQ(route(R"({"ds":"net"})").kafka_key, "net-%{[nope]}");
}

}  // namespace

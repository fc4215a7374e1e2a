#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "CheckinErrors.h"
#include "KafkaClient.h"
#include "support/LogCapture.h"
#include "support/KafkaMock.h"
#include "support/LoopbackServer.h"

namespace {

using Comms::DataStreamDocument;
using Comms::DocumentList;
using Comms::KafkaAuthType;
using Comms::KafkaCompression;
using Comms::KafkaOutputSettings;
using Comms::KafkaSaslMechanism;
using Session = Comms::Kafka::KafkaClient::KafkaClientSession;

bool HasCheckinError(int32_t code) {
  for (int32_t listed : AgentContext::CheckinErrors())
    if (listed == code) return true;
  return false;
}

KafkaOutputSettings Basic(std::vector<std::string> hosts = {"a:9092", "b:9092"}) {
  KafkaOutputSettings settings;
  settings.hosts = std::move(hosts);
  return settings;
}

TEST(KafkaPropertiesTest, BuildsTheProducerProperties) {
  using Props = std::map<std::string, std::string>;
  auto tlsOff = [] {
    KafkaOutputSettings s = Basic();
    s.authType = KafkaAuthType::SaslTls;
    s.saslMechanism = KafkaSaslMechanism::ScramSha512;
    s.username = "kuser";
    s.password = "kpass";
    s.tls.verifyPeer = false;
    s.tls.verifyHostname = false;
    s.tls.key = "KEYPEM";
    return s;
  };
  struct Case {
    const char* name;
    KafkaOutputSettings settings;
    Props expected;  // a value "<any>" only asks for the name
    std::vector<std::string> absent;
    const char* logged;
  };
  std::vector<Case> cases;
  cases.push_back({"defaults", Basic(),
                   {{"bootstrap.servers", "a:9092,b:9092"},
                    {"delivery.timeout.ms", "30000"},
                    {"request.required.acks", "1"},
                    {"request.timeout.ms", "10000"},
                    {"security.protocol", "plaintext"},
                    {"compression.codec", "gzip"},
                    {"compression.level", "4"}},
                   {"client.id", "ssl.ca.pem", "sasl.username"},
                   nullptr});
  KafkaOutputSettings noAcks = Basic();
  noAcks.requiredAcks = 0;
  cases.push_back({"acks 0", noAcks, {{"request.required.acks", "0"}}, {"request.timeout.ms"}, nullptr});
  KafkaOutputSettings level0 = Basic();
  level0.compression = KafkaCompression::Snappy;
  level0.compressionLevel = 0;
  cases.push_back({"level 0", level0, {{"compression.codec", "none"}, {"compression.level", "0"}}, {},
                   nullptr});
  cases.push_back({"sasl over tls", tlsOff(),
                   {{"security.protocol", "sasl_ssl"},
                    {"ssl.ca.pem", "<any>"},
                    {"ssl.key.pem", "KEYPEM"},
                    {"enable.ssl.certificate.verification", "false"},
                    {"ssl.endpoint.identification.algorithm", "none"},
                    {"sasl.username", "kuser"},
                    {"sasl.password", "kpass"},
                    {"sasl.mechanism", "SCRAM-SHA-512"},
                    {"compression.codec", "gzip"}},
                   {"ssl.certificate.pem"},
                   nullptr});
  KafkaOutputSettings kerberos = Basic();
  kerberos.authType = KafkaAuthType::Kerberos;
  cases.push_back({"kind 5", kerberos, {{"request.required.acks", "1"}},
                   {"security.protocol", "compression.codec", "compression.level"},
                   "Unknown kafka auth type encountered"});
  KafkaOutputSettings noMechanism = tlsOff();
  noMechanism.saslMechanism = KafkaSaslMechanism::None;
  cases.push_back({"kind 4 without mechanism", noMechanism,
                   {{"sasl.username", "kuser"}, {"sasl.password", "kpass"}},
                   {"sasl.mechanism", "compression.codec"},
                   "Unknown kafka sasl mechanism encountered"});
  KafkaOutputSettings oddCodec = Basic();
  oddCodec.compression = static_cast<KafkaCompression>(7);
  cases.push_back({"unknown codec", oddCodec, {{"security.protocol", "plaintext"}},
                   {"compression.codec"}, "Unknown kafka compression codec encountered"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<Session>();
    LogCapture log;
    kafka::Properties properties = session->BuildProperties(c.settings);
    for (const auto& [name, value] : c.expected) {
      auto found = properties.getProperty(name);
      ASSERT_TRUE(found.has_value()) << name;
      if (value != "<any>") {
        EXPECT_EQ(*found, value) << name;
      }
    }
    for (const auto& name : c.absent) EXPECT_FALSE(properties.getProperty(name)) << name;
    if (c.logged) {
      EXPECT_EQ(log.Count(c.logged), 1u);
    }
    // The configuration line never shows a secret.
    EXPECT_EQ(log.Count("kafka config: "), 1u);
    for (const char* secret : {"kuser", "kpass", "KEYPEM", "BEGIN CERTIFICATE"})
      EXPECT_EQ(log.Count(secret), 0u) << secret;
  }
  auto session = std::make_shared<Session>();
  KafkaOutputSettings masked = tlsOff();
  EXPECT_NE(session->BuildProperties(masked).toString().find(
                "sasl.password=*|sasl.username=*|security.protocol=sasl_ssl|ssl.ca.pem=*|"
                "ssl.endpoint.identification.algorithm=none|ssl.key.pem=*"),
            std::string::npos);
}

TEST(KafkaErrorStateTest, RecordsAndClearsErrors) {
  struct Case {
    const char* name;
    std::vector<int> codes;
    int32_t status;
    bool checkin;
  } cases[] = {
      {"all brokers down then transport", {RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN, RD_KAFKA_RESP_ERR__TRANSPORT},
       StatusCode::AllKafkaBrokersAreUnavailable, true},
      {"transport then all down", {RD_KAFKA_RESP_ERR__TRANSPORT, RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN},
       StatusCode::AllKafkaBrokersAreUnavailable, true},
      {"transport", {RD_KAFKA_RESP_ERR__TRANSPORT}, StatusCode::OneOrMoreKafkaBrokersAreUnavailable, true},
      {"request timed out", {RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT}, StatusCode::AllKafkaBrokersAreUnavailable,
       true},
      {"other", {RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED}, StatusCode::KafkaEncounteredAnUnknownError,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentContext::ClearCheckinErrors();
    auto session = std::make_shared<Session>();
    for (int code : c.codes) session->OnError(kafka::Error(code));
    EXPECT_EQ(session->ErrorStatus(), c.status);
    EXPECT_EQ(HasCheckinError(StatusCode::UnableToConnectToOutputServer), c.checkin);
    LogCapture log;
    session->ClearError();
    EXPECT_EQ(session->ErrorStatus(), 0);
    EXPECT_FALSE(HasCheckinError(StatusCode::UnableToConnectToOutputServer));
    EXPECT_EQ(log.Count(std::string("Clearing Kafka error: ") + std::to_string(c.status) + " " +
                        StatusCode::GetName(c.status)),
              1u);
    session->ClearError();
    EXPECT_EQ(log.Count("Clearing Kafka error"), 1u);
  }
  // Clearing leaves another component's check-in error alone when nothing was recorded.
  AgentContext::ClearCheckinErrors();
  AgentContext::SetCheckinError(StatusCode::UnableToConnectToOutputServer);
  std::make_shared<Session>()->ClearError();
  EXPECT_TRUE(HasCheckinError(StatusCode::UnableToConnectToOutputServer));
  AgentContext::ClearCheckinErrors();

  auto session = std::make_shared<Session>();
  LogCapture log;
  session->OnLog(8, "f", 1, "hidden");
  session->OnLog(5, "f", 1, "shown");
  EXPECT_EQ(log.Count("hidden"), 0u);
  EXPECT_EQ(log.Count("KafkaInternal - notice: shown"), 1u);
}

std::shared_ptr<DataStreamDocument> KafkaDoc(const std::string& id, const std::string& topic,
                                        const std::string& key = "", int32_t partition = -1,
                                        bool event = true, size_t size = 0) {
  auto document = std::make_shared<DataStreamDocument>();
  document->id = id;
  document->is_event = event;
  document->rejected = false;
  document->document = size ? "{\"x\":\"" + std::string(size, 'x') + "\"}" : "{\"id\":\"" + id + "\"}";
  document->kafka_topic = topic;
  document->kafka_key = key;
  if (partition >= 0) {
    document->kafka_partition = partition;
    document->kafka_partition_unassigned = false;
  }
  return document;
}

std::vector<std::string> Ids(const DocumentList& list) {
  std::vector<std::string> out;
  for (const auto& document : list) out.push_back(document->id);
  return out;
}

class KafkaMockTest : public ::testing::Test {
 protected:
  void SetUp() override { AgentContext::ClearCheckinErrors(); }
  void TearDown() override { AgentContext::ClearCheckinErrors(); }

  std::shared_ptr<Comms::Kafka::KafkaClient> Client(std::vector<std::string> hosts,
                                                    uint32_t timeout = 10, uint32_t acks = 1) {
    KafkaOutputSettings settings = Basic(std::move(hosts));
    settings.timeoutSeconds = timeout;
    settings.requiredAcks = acks;
    settings.defaultTopic = std::make_shared<KafkaTopic>();
    EXPECT_EQ(settings.defaultTopic->Parse("fallback-topic"), 0);
    return Comms::Kafka::KafkaClient::Create(settings);
  }
};

TEST_F(KafkaMockTest, DeliversEveryDocumentWithItsTopicKeyAndPartition) {
  MockCluster cluster;
  cluster.CreateTopic("logs-a", 3);
  cluster.CreateTopic("fallback-topic", 1);
  auto client = Client(cluster.Hosts());
  ASSERT_NE(client, nullptr);
  int32_t status = 0;
  EXPECT_TRUE(client->IsAlive(status));
  client->session->SetError(kafka::Error(RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT));
  ASSERT_TRUE(HasCheckinError(StatusCode::UnableToConnectToOutputServer));

  DocumentList pending{KafkaDoc("0003", "logs-a", "k1", 2), KafkaDoc("0001", "logs-a"), KafkaDoc("0009", "", "k3", -1, false),
                       KafkaDoc("0005", "logs-a", "k4")};
  DocumentList sent;
  std::string mark = "0002";
  LogCapture log;
  ASSERT_EQ(client->Send(pending, sent, mark), 0);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(Ids(sent), (std::vector<std::string>{"0003", "0001", "0009", "0005"}));
  EXPECT_EQ(mark, "0005");
  EXPECT_EQ(client->session->ErrorStatus(), 0);
  EXPECT_FALSE(HasCheckinError(StatusCode::UnableToConnectToOutputServer));
  EXPECT_EQ(log.Count("Encountered document with empty kafka topic, sending to fallback topic : fallback-topic"), 1u);

  auto messages = cluster.Read("logs-a", 3, 3);
  ASSERT_EQ(messages.size(), 3u);
  std::map<std::string, MockCluster::Message> byValue;
  for (const auto& m : messages) byValue[m.value] = m;
  EXPECT_EQ(byValue.at("{\"id\":\"0003\"}").partition, 2);
  EXPECT_EQ(byValue.at("{\"id\":\"0003\"}").key, std::optional<std::string>("k1"));
  EXPECT_EQ(byValue.at("{\"id\":\"0001\"}").key, std::nullopt);
  EXPECT_EQ(byValue.at("{\"id\":\"0005\"}").key, std::optional<std::string>("k4"));
  auto fallback = cluster.Read("fallback-topic", 1, 1);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].key, std::optional<std::string>("k3"));
}

TEST_F(KafkaMockTest, DropsTooLargeAndInvalidTopicDocuments) {
  MockCluster cluster;
  cluster.CreateTopic("logs-a", 1);
  rd_kafka_mock_topic_set_error(cluster.Handle(), "bad-topic", RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION);
  auto client = Client(cluster.Hosts(), 5);
  ASSERT_NE(client, nullptr);
  DocumentList pending{KafkaDoc("0001", "logs-a"), KafkaDoc("0002", "logs-a", "", -1, true, 2000000),
                       KafkaDoc("0003", "bad-topic"), KafkaDoc("0004", "logs-a")};
  DocumentList sent;
  std::string mark;
  LogCapture log;
  ASSERT_EQ(client->Send(pending, sent, mark), 0);
  EXPECT_EQ(Ids(sent), (std::vector<std::string>{"0001", "0004"}));
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(mark, "0004");
  EXPECT_EQ(log.Count("Dropping document too large to send to kafka (topic=logs-a, size=2000008 bytes)"), 1u);
  EXPECT_EQ(log.Count("Dropping document with permanently invalid kafka topic: id=2, topic=bad-topic"), 1u);
}

TEST_F(KafkaMockTest, NoBrokerFailsTheBatchUnlessNoAcknowledgementIsExpected) {
  const std::string nowhere = "127.0.0.1:" + std::to_string(ClosedPort());
  {
    auto client = Client({nowhere}, 1, 1);
    ASSERT_NE(client, nullptr);
    DocumentList pending{KafkaDoc("0001", "logs-a"), KafkaDoc("0002", "logs-a")};
    DocumentList sent;
    std::string mark = "0000";
    LogCapture log;
    EXPECT_EQ(client->Send(pending, sent, mark), StatusCode::KafkaMessageDeliveryFailed);
    EXPECT_EQ(Ids(pending), (std::vector<std::string>{"0001", "0002"}));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(mark, "0000");
    // The send records all brokers unavailable; the closed port's next refusal, reported at any
    // time, may record the weaker one afterwards.
    const StatusCode recorded = client->session->ErrorStatus();
    EXPECT_TRUE(recorded == StatusCode::AllKafkaBrokersAreUnavailable ||
                recorded == StatusCode::OneOrMoreKafkaBrokersAreUnavailable)
        << recorded.value;
    EXPECT_TRUE(HasCheckinError(StatusCode::UnableToConnectToOutputServer));
    EXPECT_EQ(log.Count("KafkaClient timed out and received no broker responses."), 1u);
    int32_t status = 0;
    EXPECT_FALSE(client->IsAlive(status));
    EXPECT_NE(status, 0);
  }
  AgentContext::ClearCheckinErrors();
  {
    // Brokers of a cluster that go down after the client found them.
    MockCluster cluster;
    cluster.CreateTopic("logs-a", 1);
    auto client = Client(cluster.Hosts(), 1, 1);
    ASSERT_NE(client, nullptr);
    int32_t status = 0;
    ASSERT_TRUE(client->IsAlive(status));
    for (int broker = 1; broker <= 3; ++broker)
      rd_kafka_mock_broker_set_down(cluster.Handle(), broker);
    DocumentList pending{KafkaDoc("0001", "logs-a")};
    DocumentList sent;
    std::string mark;
    EXPECT_EQ(client->Send(pending, sent, mark), StatusCode::KafkaMessageDeliveryFailed);
    EXPECT_EQ(Ids(pending), std::vector<std::string>{"0001"});
    EXPECT_TRUE(HasCheckinError(StatusCode::UnableToConnectToOutputServer));
  }
  AgentContext::ClearCheckinErrors();
  {
    auto client = Client({nowhere}, 1, 0);
    ASSERT_NE(client, nullptr);
    client->session->SetError(kafka::Error(RD_KAFKA_RESP_ERR__TRANSPORT));
    DocumentList pending{KafkaDoc("0001", "logs-a"), KafkaDoc("0002", "logs-a")};
    DocumentList sent;
    std::string mark;
    LogCapture log;
    EXPECT_EQ(client->Send(pending, sent, mark), 0);
    EXPECT_EQ(Ids(pending), (std::vector<std::string>{"0001", "0002"}));
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(mark.empty());
    // Read from the log: the closed port's next refusal may set the error again at any time.
    EXPECT_EQ(log.Count("Clearing Kafka error"), 1u);
    EXPECT_EQ(log.Count("Error sending document to kafka: id="), 2u);
  }
}

TEST_F(KafkaMockTest, RefusesBadArgumentsAndBadProperties) {
  auto client = Client({"127.0.0.1:1"});
  ASSERT_NE(client, nullptr);
  DocumentList pending;
  DocumentList sent;
  std::string mark;
  EXPECT_EQ(client->Send(pending, sent, mark), StatusCode::InvalidParameter);
  pending.push_back(KafkaDoc("1", "t"));
  sent.push_back(KafkaDoc("2", "t"));
  EXPECT_EQ(client->Send(pending, sent, mark), StatusCode::InvalidParameter);
  EXPECT_EQ(pending.size(), 1u);

  EXPECT_EQ(Comms::Kafka::KafkaClient::Create(Basic({})), nullptr);
  LogCapture log;
  EXPECT_EQ(Comms::Kafka::KafkaClient::Create(Basic(), {{"no.such.property", "1"}}), nullptr);
  EXPECT_EQ(log.Count("KafkaClient initialization failed: "), 1u);
}

// A report on the producer's own thread may hold the last reference to the session, so the
// client's end must end the producer on the owner's thread: every report is in when it returns.
// Left to the report's thread, the producer's end would join that thread from itself.
TEST_F(KafkaMockTest, AReportThatOutlivesTheClientDoesNotEndTheProducerOnItsOwnThread) {
  auto client = Client({"127.0.0.1:" + std::to_string(ClosedPort())}, 1, 1);
  ASSERT_NE(client, nullptr);
  auto reported = std::make_shared<std::atomic<bool>>(false);
  kafka::ProducerRecord record;
  record.topic = "logs-a";
  record.value = "x";
  record.id = 1;
  client->session->producer->Send(
      record, [held = client->session, reported](const kafka::RecordMetadata&,
                                                 const kafka::Error&) mutable {
        held.reset();
        reported->store(true);
      });
  client.reset();
  EXPECT_TRUE(reported->load());
}

}  // namespace

namespace {

// A producer whose delivery reports, flush result and send failures follow a script.
class ScriptedProducer : public Comms::Kafka::IKafkaProducer {
 public:
  struct Pending {
    uint64_t id;
    kafka::DeliveryCallback callback;
  };
  std::map<uint64_t, int> reports;  // record id -> code; absent ids get no report
  std::map<uint64_t, int> sendErrors;
  int throwOn = -1;  // record id whose send throws something else
  int throwKind = 0; // 1 std::exception, 2 an int
  int flushError = 0;
  bool strayReports = false;
  size_t purges = 0;

  void Send(const kafka::ProducerRecord& record, kafka::DeliveryCallback callback) override {
    const uint64_t id = *record.id;
    if (auto e = sendErrors.find(id); e != sendErrors.end())
      throw kafka::KafkaException(kafka::Error(e->second));
    if (static_cast<int>(id) == throwOn) {
      if (throwKind == 1) throw std::runtime_error("scripted");
      throw 7;
    }
    pending_.push_back({id, std::move(callback)});
  }
  kafka::Error Flush(int64_t) override {
    Deliver();
    return kafka::Error(flushError);
  }
  kafka::Error Flush() override {
    Deliver();
    return kafka::Error();
  }
  kafka::Error Purge() override {
    ++purges;
    return kafka::Error();
  }
  std::optional<kafka::BrokerMetadata> FetchBrokerMetadata(const std::string&) override {
    return std::nullopt;
  }
  rd_kafka_t* GetClientHandle() override { return nullptr; }

 private:
  void Deliver() {
    for (auto& p : pending_) {
      auto code = reports.find(p.id);
      if (code == reports.end()) continue;
      kafka::RecordMetadata metadata;
      metadata.recordId = p.id;
      p.callback(metadata, kafka::Error(code->second));
      if (strayReports) {
        p.callback(kafka::RecordMetadata{}, kafka::Error());
        metadata.recordId = p.id + 1000;
        p.callback(metadata, kafka::Error());
      }
    }
    pending_.clear();
  }
  std::vector<Pending> pending_;
};

TEST(KafkaDeliveryTest, SortsDocumentsByTheirReports) {
  constexpr int kOk = RD_KAFKA_RESP_ERR_NO_ERROR;
  constexpr int kInflight = RD_KAFKA_RESP_ERR__PURGE_INFLIGHT;
  constexpr int kTopic = RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION;
  constexpr int kTimedOut = RD_KAFKA_RESP_ERR__MSG_TIMED_OUT;
  struct Case {
    const char* name;
    std::map<uint64_t, int> reports;
    std::map<uint64_t, int> sendErrors;
    int throwOn;
    int throwKind;
    int flushError;
    bool acks;
    int32_t status;
    std::vector<std::string> sent;
    std::vector<std::string> pending;
    const char* mark;
    const char* logged;
  } cases[] = {
      {"all delivered", {{0, kOk}, {1, kOk}, {2, kOk}}, {}, -1, 0, 0, true, 0, {"01", "02", "03"}, {}, "03",
       nullptr},
      {"purged in flight comes back", {{0, kOk}, {1, kInflight}, {2, kOk}}, {}, -1, 0, 0, true, 0,
       {"01", "03"}, {"02"}, "01",
       "There were 1 message(s) purged while inflight and may be duplicated on subsequent sends"},
      {"no report left for retry", {{0, kOk}, {2, kOk}}, {}, -1, 0, 0, true, 0, {"01", "03"}, {"02"}, "01",
       nullptr},
      {"all invalid topics dropped", {{0, kTopic}, {1, kTopic}, {2, kTopic}}, {}, -1, 0, 0, true, 0, {}, {},
       "03", "Dropping document with permanently invalid kafka topic: id=1"},
      {"other errors retried", {{0, kTimedOut}, {1, kOk}, {2, kOk}}, {}, -1, 0, 0, true, 0, {"02", "03"},
       {"01"}, "00", "Error sending document to kafka: id=0"},
      {"too large dropped", {{0, kOk}, {2, kOk}}, {{1, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE}}, -1, 0, 0,
       true, 0, {"01", "03"}, {}, "03", "Dropping document too large to send to kafka"},
      {"flush time-out purges", {{0, kOk}}, {}, -1, 0, RD_KAFKA_RESP_ERR__TIMED_OUT, true, 0, {"01"},
       {"02", "03"}, "01", "Timed out waiting for Kafka response, consider increasing output.kafka.timeout"},
      {"nothing delivered", {{0, kTimedOut}}, {}, -1, 0, 0, true, StatusCode::KafkaMessageDeliveryFailed,
       {}, {"01", "02", "03"}, "00", "KafkaClient timed out and received no broker responses."},
      {"nothing delivered without acks", {{0, kTimedOut}}, {}, -1, 0, 0, false, 0, {}, {"01", "02", "03"},
       "00", nullptr},
      {"send refused", {}, {{1, RD_KAFKA_RESP_ERR__QUEUE_FULL}}, -1, 0, 0, true,
       StatusCode::KafkaMessageDeliveryFailed, {}, {"01", "02", "03"}, "00",
       "KafkaClient failed to deliver record with unrecoverable error"},
      {"standard exception", {}, {}, 1, 1, 0, true, StatusCode::UnknownExceptionOccurred, {},
       {"01", "02", "03"}, "00", "Exception occurred during KafkaClient setup: scripted"},
      {"anything else thrown", {}, {}, 1, 2, 0, true, StatusCode::KafkaEncounteredAnUnknownError, {},
       {"01", "02", "03"}, "00", "KafkaClient encountered an unknown error while delivering message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<Session>();
    auto producer = std::make_shared<ScriptedProducer>();
    producer->reports = c.reports;
    producer->sendErrors = c.sendErrors;
    producer->throwOn = c.throwOn;
    producer->throwKind = c.throwKind;
    producer->flushError = c.flushError;
    producer->strayReports = true;
    session->producer = producer;
    session->acks_expected = c.acks;
    DocumentList pending{KafkaDoc("01", "t"), KafkaDoc("02", "t"), KafkaDoc("03", "t")};
    DocumentList sent;
    std::string mark = "00";
    LogCapture log({LogError, LogWarning, LogNotice, LogInfo, LogDebug, LogTrace});
    EXPECT_EQ(session->BulkDocCreate(pending, sent, mark), c.status);
    if (c.status == 0) {
      EXPECT_EQ(Ids(sent), c.sent);
      EXPECT_EQ(Ids(pending), c.pending);
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(Ids(pending), c.pending);
    }
    EXPECT_EQ(mark, c.mark);
    if (c.logged) {
      EXPECT_EQ(log.Count(c.logged), 1u);
    }
    // Nothing of the call stays in the producer.
    EXPECT_GE(producer->purges, 1u);
    EXPECT_EQ(log.Count("KafkaClient received callback for document with no ID."),
              c.reports.size());
    EXPECT_EQ(log.Count("KafkaClient received callback for unknown document ID."),
              c.reports.size());
  }
}

}  // namespace

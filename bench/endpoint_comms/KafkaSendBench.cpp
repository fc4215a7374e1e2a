// The Kafka client's send of 1 KiB documents to librdkafka's mock cluster, next to a bare
// librdkafka producer that produces and flushes the same documents with the same settings.
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>

#include <string>

#include "KafkaClient.h"
#include "support/KafkaMock.h"

namespace {

constexpr size_t kBatch = 2000;
const std::string kTopic = "bench-topic";

std::string Body(size_t n) {
  std::string text = "{\"n\":" + std::to_string(n) + ",\"message\":\"";
  while (text.size() < 1022) text += static_cast<char>('a' + (text.size() * 7 + n) % 26);
  return text + "\"}";
}

MockCluster& Cluster() {
  static MockCluster* cluster = [] {
    auto* made = new MockCluster(3);
    made->CreateTopic(kTopic, 6);
    return made;
  }();
  return *cluster;
}

void ClientSend(benchmark::State& state) {
  Comms::KafkaOutputSettings settings;
  settings.hosts = Cluster().Hosts();
  settings.defaultTopic = std::make_shared<KafkaTopic>();
  settings.defaultTopic->Parse(kTopic);
  auto client = Comms::Kafka::KafkaClient::Create(settings);
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  Comms::DocumentList documents;
  for (size_t i = 0; i < kBatch; ++i) {
    auto document = std::make_shared<Comms::DataStreamDocument>();
    document->document = Body(i);
    document->kafka_topic = kTopic;
    document->id = std::to_string(100000 + i);
    document->is_event = true;
    documents.push_back(document);
  }
  // Connections and metadata come with the first batch, not the timed ones.
  {
    Comms::DocumentList pending = documents;
    Comms::DocumentList sent;
    std::string mark;
    client->Send(pending, sent, mark);
  }
  for (auto _ : state) {
    Comms::DocumentList pending = documents;
    Comms::DocumentList sent;
    std::string mark;
    if (client->Send(pending, sent, mark) != 0 || sent.size() != kBatch) {
      state.SkipWithError("not all delivered");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

void BareProducer(benchmark::State& state) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char error[256];
  const std::pair<const char*, std::string> properties[] = {
      {"bootstrap.servers", Cluster().Hosts()[0]}, {"delivery.timeout.ms", "30000"},
      {"request.required.acks", "1"},              {"request.timeout.ms", "10000"},
      {"compression.codec", "gzip"},               {"compression.level", "4"},
  };
  for (const auto& [name, value] : properties)
    rd_kafka_conf_set(conf, name, value.c_str(), error, sizeof error);
  rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t*, void*) {});
  rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
  std::vector<std::string> bodies;
  for (size_t i = 0; i < kBatch; ++i) bodies.push_back(Body(i));
  for (int round = 0; round < 2; ++round) {
    for (auto& body : bodies)
      rd_kafka_producev(producer, RD_KAFKA_V_TOPIC(kTopic.c_str()),
                        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_BLOCK),
                        RD_KAFKA_V_VALUE(body.data(), body.size()), RD_KAFKA_V_END);
    rd_kafka_flush(producer, -1);
    if (round == 0) break;
  }
  for (auto _ : state) {
    for (auto& body : bodies)
      rd_kafka_producev(producer, RD_KAFKA_V_TOPIC(kTopic.c_str()),
                        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_BLOCK),
                        RD_KAFKA_V_VALUE(body.data(), body.size()), RD_KAFKA_V_END);
    rd_kafka_flush(producer, -1);
    rd_kafka_poll(producer, 0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  rd_kafka_destroy(producer);
}

BENCHMARK(ClientSend)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareProducer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

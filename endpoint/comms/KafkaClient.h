#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "ClientIface.h"
#include "CommsSettings.h"
#include "FormatString.h"
#include "KafkaLayer.h"
#include "KafkaPartitioner.h"

namespace Value {
class Map;
}

namespace Comms::Kafka {

class IKafkaProducer {
 public:
  virtual ~IKafkaProducer() = default;
  virtual void Send(const kafka::ProducerRecord& record, kafka::DeliveryCallback callback) = 0;
  virtual kafka::Error Flush(int64_t timeoutMs) = 0;
  virtual kafka::Error Flush() = 0;
  virtual kafka::Error Purge() = 0;
  virtual std::optional<kafka::BrokerMetadata> FetchBrokerMetadata(const std::string& topic) = 0;
  virtual rd_kafka_t* GetClientHandle() = 0;
};

class EndpointKafkaProducer : public kafka::Producer, public IKafkaProducer {
 public:
  explicit EndpointKafkaProducer(const kafka::Properties& properties) : Producer(properties) {}
  void Send(const kafka::ProducerRecord& record, kafka::DeliveryCallback callback) override {
    send(record, std::move(callback));
  }
  kafka::Error Flush(int64_t timeoutMs) override { return flush(timeoutMs); }
  kafka::Error Flush() override { return flush(-1); }
  kafka::Error Purge() override { return purge(); }
  std::optional<kafka::BrokerMetadata> FetchBrokerMetadata(const std::string& topic) override {
    return fetchBrokerMetadata(topic, 10000);
  }
  rd_kafka_t* GetClientHandle() override { return handle(); }
};

// Writes each document as one message; topic, key and partition were chosen when the document
// was made.
class KafkaClient : public ClientIface {
 public:
  class KafkaClientSession : public std::enable_shared_from_this<KafkaClientSession> {
   public:
    StatusCode Initialize(const KafkaOutputSettings& settings);
    kafka::Properties BuildProperties(const KafkaOutputSettings& settings);
    void OnError(const kafka::Error& error);
    void OnLog(int level, const char* file, int line, const char* message);
    void SetError(const kafka::Error& error);
    void ClearError();
    StatusCode ErrorStatus();
    bool IsAlive(int32_t& status);

    StatusCode BulkDocCreate(DocumentList& pending, DocumentList& sent, std::string& last_id);
    // Fills the Kafka fields of a document being made.
    void RouteDocument(const Value::Map& document, DataStreamDocument& out);

    std::shared_ptr<IKafkaProducer> producer;
    int64_t flush_timeout_ms = 0;
    std::shared_mutex lock;
    kafka::Error last_error;
    StatusCode error_status = StatusCode::Success;
    std::shared_mutex error_lock;
    bool error_set = false;
    std::shared_ptr<KafkaTopic> default_topic;
    KafkaTopicList topic_rules;
    FormatString key_format;
    std::shared_ptr<Partitioner> partitioner;
    bool acks_expected = true;
    // Producer settings added after the built ones (tests point the producer at a mock cluster).
    std::map<std::string, std::string> extraProperties;
  };

  // The producer ends here, on the owner's thread: a callback that still holds the session
  // would otherwise end it on the producer's own thread, which cannot join itself.
  ~KafkaClient() override;

  // Null when the settings name no broker or no producer could be made.
  static std::shared_ptr<KafkaClient> Create(
      const KafkaOutputSettings& settings,
      const std::map<std::string, std::string>& extraProperties = {});

  bool IsAlive(uint64_t& httpCode) override;
  bool IsAlive(int32_t& status) override { return session->IsAlive(status); }
  std::string Name() override { return "Kafka"; }
  OutputType Type() override { return OutputType::Kafka; }
  void NextHost() override {}
  size_t CurrentHostIndex() override { return 0; }
  size_t HostCount() override { return 0; }
  size_t BatchSize() override { return 0; }
  StatusCode Send(DocumentList& pending, DocumentList& sent, std::string& lastId) override {
    return session->BulkDocCreate(pending, sent, lastId);
  }

  std::shared_ptr<KafkaClientSession> session = std::make_shared<KafkaClientSession>();
};

}  // namespace Comms::Kafka

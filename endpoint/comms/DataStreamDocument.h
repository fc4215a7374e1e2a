#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "StatusCode.h"

namespace Value {
class Map;
}

namespace Comms {

constexpr const char* kDefaultKafkaTopic = "norvane-tessary-default-topic";
constexpr const char* kDefaultKafkaKey = "norvane-tessary-default-key";

// One finished document as the output queues, stores and sends it.
struct DataStreamDocument {
  std::string index;
  std::string document;
  std::string id;
  bool rejected = true;
  bool is_event = false;
  bool is_alert = false;
  std::string kafka_topic;
  std::string kafka_key;
  int32_t kafka_partition = 0;
  bool kafka_partition_unassigned = true;

  // Never null; a document that fails the checks comes back rejected. `json`, when given, is the
  // document's compact JSON text already rendered; it is taken over (moved from).
  static std::shared_ptr<DataStreamDocument> Create(const Value::Map& document,
                                                    std::string* json = nullptr);

  // The stored form of the document log (form 2).
  StatusCode Pack(std::string& out) const;
  // Reads form 1 or 2. A failure leaves the fields read so far and the others as constructed,
  // which keeps the document rejected.
  static StatusCode Unpack(const uint8_t* bytes, size_t length, DataStreamDocument& out);
};

// Filled by the output while its current client is Kafka: fills the four Kafka fields.
using KafkaRouting = std::function<void(const Value::Map& document, DataStreamDocument& out)>;
void SetKafkaRouting(KafkaRouting routing);

}  // namespace Comms

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CommsSettings.h"
#include "FormatString.h"

namespace Value {
class Map;
}

namespace Comms::Kafka {

struct PartitionInfo {
  std::vector<int32_t> partitions;
  uint64_t refreshed_ms = 0;
};

// Picks a document's partition from the topic's known partition list; -1 leaves the choice to
// the producer. Documents are created on many threads, so every choice and update runs under
// the partitioner's own lock.
class Partitioner {
 public:
  static std::shared_ptr<Partitioner> Create(const KafkaOutputSettings& settings);
  virtual ~Partitioner() = default;

  int32_t Choose(const Value::Map& document, const std::string& topic);
  void UpdatePartitionInfo(const std::string& topic, const std::vector<int32_t>& ids);
  // True when the topic's list was stored no more than maxAgeMs ago.
  bool IsFresh(const std::string& topic, uint64_t maxAgeMs);

  // For tests: the clock and the random source.
  std::function<uint64_t()> nowMs;
  std::function<int()> random;

 protected:
  Partitioner();
  virtual int32_t ChoosePartition(const Value::Map& document, const std::string& topic) = 0;
  // The partition at value modulo the list length, or -1.
  int32_t GetPartitionInfo(const std::string& topic, const uint64_t& value);
  // The index for a hash: its low 31 bits modulo the list length, 0 without a usable list.
  uint64_t HashIndex(const std::string& topic, uint32_t hash);

  std::unordered_map<std::string, PartitionInfo> table_;

 private:
  std::mutex lock_;
};

class HashPartitioner : public Partitioner {
 public:
  HashPartitioner(std::vector<std::string> fields, FormatString keyFormat);

  static uint32_t Fnv1a(const uint8_t* bytes, size_t length, uint32_t hash = 2166136261u);

 protected:
  int32_t ChoosePartition(const Value::Map& document, const std::string& topic) override;

 private:
  // False when a field cannot be hashed.
  bool HashFields(const Value::Map& document, uint32_t& hash) const;

  std::vector<std::string> hash_fields;
  FormatString key_format;
};

class RoundRobinPartitioner : public Partitioner {
 public:
  explicit RoundRobinPartitioner(uint32_t groupEvents) : group_events(groupEvents) {}

 protected:
  int32_t ChoosePartition(const Value::Map& document, const std::string& topic) override;

 private:
  struct State {
    uint64_t counter = 0;
    uint32_t in_group = 0;
  };
  uint32_t group_events;
  std::unordered_map<std::string, State> states_;
};

class RandomPartitioner : public Partitioner {
 public:
  explicit RandomPartitioner(uint32_t groupEvents) : group_events(groupEvents) {}

 protected:
  int32_t ChoosePartition(const Value::Map& document, const std::string& topic) override;

 private:
  struct State {
    int32_t partition = -1;
    uint32_t in_group = 0;
  };
  uint32_t group_events;
  std::unordered_map<std::string, State> states_;
};

}  // namespace Comms::Kafka

#include "KafkaPartitioner.h"

#include <cstdlib>

#include "Entry.h"
#include "Log.h"
#include "PlatformTime.h"
#include "Value.h"

namespace Comms::Kafka {

namespace {

void FeedU64(uint64_t value, uint32_t& hash) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  hash = HashPartitioner::Fnv1a(bytes, 8, hash);
}

}  // namespace

std::shared_ptr<Partitioner> Partitioner::Create(const KafkaOutputSettings& settings) {
  switch (settings.partitioner) {
    case KafkaPartitionerKind::Random:
      return std::make_shared<RandomPartitioner>(settings.groupEvents);
    case KafkaPartitionerKind::RoundRobin:
      return std::make_shared<RoundRobinPartitioner>(settings.groupEvents);
    case KafkaPartitionerKind::Hash:
      break;
    default:
      NV_LOG(LogError, "Unknown partitioner type requested (%d) returing default hash partitioner",
             static_cast<int>(settings.partitioner));
  }
  return std::make_shared<HashPartitioner>(settings.hashFields, settings.keyFormat);
}

Partitioner::Partitioner()
    : nowMs([] { return PlatformTime::GetMonotonicMs(); }), random([] { return rand(); }) {
  srand(static_cast<unsigned>(PlatformTime::GetMonotonicMs()));
}

int32_t Partitioner::Choose(const Value::Map& document, const std::string& topic) {
  std::lock_guard<std::mutex> locked(lock_);
  return ChoosePartition(document, topic);
}

void Partitioner::UpdatePartitionInfo(const std::string& topic, const std::vector<int32_t>& ids) {
  std::lock_guard<std::mutex> locked(lock_);
  if (ids.empty()) {
    table_.erase(topic);
    NV_LOG(LogWarning,
           "Kafka partition metadata for topic %s did not include any partitions; letting broker "
           "choose partition",
           topic.c_str());
    return;
  }
  PartitionInfo& info = table_[topic];
  info.partitions = ids;
  info.refreshed_ms = nowMs();
}

bool Partitioner::IsFresh(const std::string& topic, uint64_t maxAgeMs) {
  std::lock_guard<std::mutex> locked(lock_);
  auto found = table_.find(topic);
  return found != table_.end() && found->second.refreshed_ms + maxAgeMs >= nowMs();
}

int32_t Partitioner::GetPartitionInfo(const std::string& topic, const uint64_t& value) {
  auto found = table_.find(topic);
  if (found == table_.end()) {
    NV_LOG(LogDebug, "No partition information available for topic: %s", topic.c_str());
    return -1;
  }
  const auto& partitions = found->second.partitions;
  if (partitions.empty()) {
    NV_LOG(LogDebug, "Kafka partition metadata is empty for topic: %s", topic.c_str());
    return -1;
  }
  return partitions[value % partitions.size()];
}

uint64_t Partitioner::HashIndex(const std::string& topic, uint32_t hash) {
  auto found = table_.find(topic);
  if (found == table_.end()) {
    NV_LOG(LogDebug, "No partition information available for topic: %s", topic.c_str());
    return 0;
  }
  if (found->second.partitions.empty()) {
    NV_LOG(LogDebug, "Kafka partition metadata is empty for topic: %s", topic.c_str());
    return 0;
  }
  return (hash & 0x7fffffffu) % found->second.partitions.size();
}

HashPartitioner::HashPartitioner(std::vector<std::string> fields, FormatString keyFormat)
    : hash_fields(std::move(fields)), key_format(std::move(keyFormat)) {}

uint32_t HashPartitioner::Fnv1a(const uint8_t* bytes, size_t length, uint32_t hash) {
  for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

bool HashPartitioner::HashFields(const Value::Map& document, uint32_t& hash) const {
  hash = 2166136261u;
  for (const std::string& path : hash_fields) {
    const size_t dot = path.rfind('.');
    if (path.empty() || dot == std::string::npos) {
      NV_TRACE_CLEANUP(StatusCode::NotFound);
      return false;
    }
    Value::Map parent;
    StatusCode status = Entry::GetMapAtPath(document, path.substr(0, dot), parent);
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return false;
    }
    const Value::Ptr* value = parent.Find(path.substr(dot + 1));
    if (value == nullptr || *value == nullptr) {
      NV_TRACE_CLEANUP(StatusCode::NotFound);
      return false;
    }
    switch ((*value)->GetType()) {
      case Value::Type::Null:
      case Value::Type::Vector:
      case Value::Type::Map: {
        const Value::Type type = (*value)->GetType();
        NV_LOG(LogDebug, "Hash partitioner cannot hash field value of type %s",
               type == Value::Type::Null ? "null" : type == Value::Type::Vector ? "Vector" : "Map");
        NV_TRACE_CLEANUP(StatusCode::InvalidType);
        return false;
      }
      case Value::Type::Bool: {
        bool flag = false;
        if (Entry::GetBoolAtPath(document, path, flag) != StatusCode::Success) break;
        const uint8_t byte = flag ? 1 : 0;
        hash = Fnv1a(&byte, 1, hash);
        break;
      }
      case Value::Type::U64: {
        uint64_t number = 0;
        if (Entry::GetU64AtPath(document, path, number) == StatusCode::Success)
          FeedU64(number, hash);
        break;
      }
      case Value::Type::S64: {
        int64_t number = 0;
        if (document.GetAtPath(path, number) == StatusCode::Success)
          FeedU64(static_cast<uint64_t>(number), hash);
        break;
      }
      case Value::Type::Double:
      case Value::Type::String: {
        std::string text;
        if (Entry::GetStringAtPath(document, path, text) == StatusCode::Success)
          hash = Fnv1a(reinterpret_cast<const uint8_t*>(text.data()), text.size(), hash);
        break;
      }
      default:
        NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
        return false;
    }
  }
  return true;
}

int32_t HashPartitioner::ChoosePartition(const Value::Map& document, const std::string& topic) {
  uint32_t hash = 0;
  if (hash_fields.empty()) {
    NV_TRACE_CLEANUP(StatusCode::ProcessesMustContinue);
  } else if (!HashFields(document, hash)) {
    NV_LOG(LogDebug, "Kafka hash partitioner failed to hash fields for document");
  } else {
    NV_LOG(LogTrace, "Kafka hash partitioner successfully hashed event fields");
    const int32_t partition = GetPartitionInfo(topic, HashIndex(topic, hash));
    NV_LOG(LogDebug, "Kafka hash partitioner chose partition %d for topic %s from hashes",
           partition, topic.c_str());
    return partition;
  }
  std::string key;
  const StatusCode status = key_format.Resolve(document, key);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    const int32_t partition = GetPartitionInfo(topic, static_cast<uint64_t>(random()));
    NV_LOG(LogDebug, "Kafka hash partitioner chose partition %d for topic %s randomly", partition,
           topic.c_str());
    return partition;
  }
  hash = Fnv1a(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  const int32_t partition = GetPartitionInfo(topic, HashIndex(topic, hash));
  NV_LOG(LogDebug, "Kafka hash partitioner chose partition %d for topic %s from key", partition,
         topic.c_str());
  return partition;
}

int32_t RoundRobinPartitioner::ChoosePartition(const Value::Map&, const std::string& topic) {
  auto found = states_.find(topic);
  if (found == states_.end()) {
    found = states_.emplace(topic, State{0, 1}).first;
  } else if (found->second.in_group == group_events) {
    ++found->second.counter;
    found->second.in_group = 1;
  } else {
    ++found->second.in_group;
  }
  const int32_t partition = GetPartitionInfo(topic, found->second.counter);
  NV_LOG(LogDebug, "Kafka round_robin partitioner chose partition %d for topic %s", partition,
         topic.c_str());
  return partition;
}

int32_t RandomPartitioner::ChoosePartition(const Value::Map&, const std::string& topic) {
  int32_t partition = -1;
  auto found = states_.find(topic);
  if (group_events == 1) {
    partition = GetPartitionInfo(topic, static_cast<uint64_t>(random()));
  } else if (found == states_.end() || found->second.in_group == group_events) {
    partition = GetPartitionInfo(topic, static_cast<uint64_t>(random()));
    states_[topic] = State{partition, 1};
  } else if (GetPartitionInfo(topic, static_cast<uint64_t>(random())) == -1) {
    states_.erase(found);
  } else {
    ++found->second.in_group;
    partition = found->second.partition;
  }
  NV_LOG(LogDebug, "Kafka random partitioner chose partition %d for topic %s", partition,
         topic.c_str());
  return partition;
}

}  // namespace Comms::Kafka

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "KafkaClient.h"
#include "Log.h"
#include "PlatformTime.h"
#include "Value.h"

namespace Comms::Kafka {

namespace {

constexpr uint64_t kPartitionInfoMaxAgeMs = 300000;

struct DeliveryRecord {
  bool delivered = false;
  bool dropped = false;
  uint64_t index = 0;
  std::shared_ptr<DataStreamDocument> document;
};

// What one Send shares with the delivery reports of its messages.
struct CallState {
  std::mutex guard;
  std::map<uint64_t, std::shared_ptr<DeliveryRecord>> table;
  size_t delivered = 0;
  size_t purged = 0;
  size_t invalidTopic = 0;
  StatusCode status = StatusCode::Success;
};

void OnDeliveryReport(CallState& state, const kafka::RecordMetadata& metadata,
                      const kafka::Error& error) {
  if (!metadata.recordId) {
    NV_LOG(LogError, "KafkaClient received callback for document with no ID.");
    return;
  }
  std::lock_guard<std::mutex> locked(state.guard);
  auto found = state.table.find(*metadata.recordId);
  if (found == state.table.end()) {
    NV_LOG(LogError, "KafkaClient received callback for unknown document ID.");
    return;
  }
  DeliveryRecord& record = *found->second;
  switch (error.value()) {
    case RD_KAFKA_RESP_ERR_NO_ERROR:
      record.delivered = true;
      ++state.delivered;
      break;
    case RD_KAFKA_RESP_ERR__PURGE_INFLIGHT:
      record.delivered = false;
      ++state.purged;
      break;
    case RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION:
      NV_LOG(LogError, "Dropping document with permanently invalid kafka topic: id=%lu, topic=%s, error=%s",
             static_cast<unsigned long>(record.index), record.document->kafka_topic.c_str(),
             error.toString().c_str());
      record.dropped = true;
      ++state.invalidTopic;
      break;
    default:
      NV_LOG(LogError, "Error sending document to kafka: id=%lu, topic=%s, error=%s",
             static_cast<unsigned long>(record.index), record.document->kafka_topic.c_str(),
             error.toString().c_str());
  }
}

// Runs its action on every way out; the action's exceptions stay inside.
class Deferred {
 public:
  explicit Deferred(std::function<void()> action) : action_(std::move(action)) {}
  ~Deferred() {
    try {
      action_();
    } catch (const std::exception& e) {
      NV_LOG(LogDebug, "Exception thrown in Deferred destructor: %s.", e.what());
    } catch (...) {
      NV_LOG(LogWarning, "Unknown exception thrown in Deferred destructor.");
    }
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  std::function<void()> action_;
};

}  // namespace

StatusCode KafkaClient::KafkaClientSession::BulkDocCreate(DocumentList& pending, DocumentList& sent,
                                                          std::string& last_id) {
  if (pending.empty() || !sent.empty() || !producer) {
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  auto state = std::make_shared<CallState>();
  // Dropped documents leave pending; collected here so the mark can weigh what stays.
  DocumentList done;
  // Declared in reverse of the order they run: the purge and flush first, so that no report of
  // this call comes after it returns, then the clearing of the error state.
  Deferred clear([&] {
    if (state->status == StatusCode::Success) ClearError();
  });
  Deferred drain([&] {
    producer->Purge();
    producer->Flush();
  });
  try {
    for (size_t i = 0; i < pending.size(); ++i) {
      const auto& document = pending[i];
      std::string topic = document->kafka_topic;
      if (topic.empty()) {
        topic = KafkaTopicResolver::ResolveDefault(default_topic);
        NV_LOG(LogError, "Encountered document with empty kafka topic, sending to fallback topic : %s",
               topic.c_str());
      }
      kafka::ProducerRecord record;
      record.topic = topic;
      record.partition = document->kafka_partition_unassigned ? -1 : document->kafka_partition;
      if (!document->kafka_key.empty()) record.key = std::string_view(document->kafka_key);
      record.value = document->document;
      record.id = i;
      {
        std::lock_guard<std::mutex> locked(state->guard);
        state->table[i] = std::make_shared<DeliveryRecord>(DeliveryRecord{false, false, i, document});
      }
      try {
        producer->Send(record, [state](const kafka::RecordMetadata& metadata,
                                       const kafka::Error& error) {
          OnDeliveryReport(*state, metadata, error);
        });
      } catch (const kafka::KafkaException& e) {
        if (e.error().value() != RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE) throw;
        NV_LOG(LogError, "Dropping document too large to send to kafka (topic=%s, size=%zu bytes): %s",
               topic.c_str(), document->document.size(), document->document.c_str());
        std::lock_guard<std::mutex> locked(state->guard);
        state->table.erase(i);
        done.push_back(document);
      }
    }
    const kafka::Error flushed = producer->Flush(flush_timeout_ms);
    if (flushed) {
      NV_LOG(LogError, "Producer returned : %s(%d)", flushed.toString().c_str(), flushed.value());
      if (flushed.value() == RD_KAFKA_RESP_ERR__TIMED_OUT)
        NV_LOG(LogNotice, "Timed out waiting for Kafka response, consider increasing output.kafka.timeout");
      NV_LOG(LogInfo, "Purging and flushing the current producer queue");
      producer->Purge();
      producer->Flush();
    }
    std::lock_guard<std::mutex> locked(state->guard);
    if (state->purged != 0)
      NV_LOG(LogNotice,
             "There were %zu message(s) purged while inflight and may be duplicated on subsequent "
             "sends",
             state->purged);
    if (state->delivered == 0 && acks_expected && !state->table.empty() &&
        state->invalidTopic < state->table.size()) {
      NV_LOG(LogError, "KafkaClient timed out and received no broker responses.");
      SetError(kafka::Error(RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT));
      state->status = StatusCode::KafkaMessageDeliveryFailed;
      NV_TRACE_RETURN(state->status);
      return state->status;
    }
    DocumentList retry;
    DocumentList delivered;
    for (const auto& [index, record] : state->table) {
      if (record->delivered) {
        delivered.push_back(record->document);
      } else if (record->dropped) {
        done.push_back(record->document);
      } else {
        retry.push_back(record->document);
      }
    }
    done.insert(done.end(), delivered.begin(), delivered.end());
    RaiseMark(last_id, done, retry);
    pending = std::move(retry);
    sent = std::move(delivered);
    return StatusCode::Success;
  } catch (const kafka::KafkaException& e) {
    NV_LOG(LogError, "KafkaClient failed to deliver record with unrecoverable error: %s", e.what());
    SetError(e.error());
    state->status = StatusCode::KafkaMessageDeliveryFailed;
  } catch (const std::exception& e) {
    NV_LOG(LogError, "Exception occurred during KafkaClient setup: %s", e.what());
    state->status = StatusCode::UnknownExceptionOccurred;
  } catch (...) {
    NV_LOG(LogError, "KafkaClient encountered an unknown error while delivering message");
    state->status = StatusCode::KafkaEncounteredAnUnknownError;
  }
  NV_TRACE_RETURN(state->status);
  return state->status;
}

void KafkaClient::KafkaClientSession::RouteDocument(const Value::Map& document,
                                                    DataStreamDocument& out) {
  std::string topic = KafkaTopicResolver::ResolveDefault(default_topic);
  std::string key = kDefaultKafkaKey;
  std::string resolved;
  if (KafkaTopicResolver::Resolve(default_topic, topic_rules, document, resolved) !=
      StatusCode::Success) {
    NV_LOG(LogWarning, "Failed to resolve kafka topic for document; using fallback: %s",
           topic.c_str());
  } else {
    topic = resolved;
    if (partitioner && producer && !partitioner->IsFresh(topic, kPartitionInfoMaxAgeMs)) {
      auto metadata = producer->FetchBrokerMetadata(topic);
      if (!metadata) {
        NV_LOG(LogWarning, "Failed to retrieve partition info for kafka topic: %s", topic.c_str());
      } else {
        std::vector<int32_t> ids = metadata->partitions;
        std::sort(ids.begin(), ids.end());
        if (ids.empty())
          NV_LOG(LogWarning,
                 "Kafka broker metadata returned zero partitions for topic: %s; letting broker "
                 "choose partition",
                 topic.c_str());
        partitioner->UpdatePartitionInfo(topic, ids);
      }
    }
  }
  const int32_t partition = partitioner ? partitioner->Choose(document, topic) : -1;
  key_format.Resolve(document, key);
  out.kafka_key = key;
  out.kafka_topic = topic;
  if (partition >= 0) {
    out.kafka_partition = partition;
    out.kafka_partition_unassigned = false;
  }
}

}  // namespace Comms::Kafka

#include "KafkaLayer.h"

#include <climits>
#include <memory>

#include "KafkaLibrary.h"

namespace kafka {

namespace {

bool IsSecret(const std::string& name) {
  auto endsWith = [&](std::string_view tail) {
    return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  return endsWith(".password") || endsWith(".username") || endsWith("secret") ||
         endsWith("key") || endsWith("pem");
}

struct Pending {
  DeliveryCallback callback;
  std::optional<uint64_t> id;
};

}  // namespace

std::string Error::toString() const {
  // Without the library there is no name, as when it could not be loaded: the message says why.
  const Library* rd = KafkaLibraryIfAvailable();
  std::string text;
  if (rd != nullptr) {
    text = rd->rd_kafka_err2name(static_cast<rd_kafka_resp_err_t>(code_));
  } else if (message_.empty()) {
    text = std::to_string(code_);
  }
  if (!message_.empty()) text += (text.empty() ? "" : " | ") + message_;
  return text;
}

std::optional<std::string> Properties::getProperty(const std::string& name) const {
  auto found = values_.find(name);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

std::string Properties::toString() const {
  std::string out;
  for (const auto& [name, value] : values_) {
    if (!out.empty()) out += '|';
    out += name + "=" + (IsSecret(name) ? std::string("*") : value);
  }
  return out;
}

Producer::Producer(const Properties& properties)
    : rd_(KafkaLibrary()), errorCb_(properties.errorCallback()), logCb_(properties.logCallback()) {
  rd_kafka_conf_t* conf = rd_.rd_kafka_conf_new();
  char reason[512];
  for (const auto& [name, value] : properties.map()) {
    if (rd_.rd_kafka_conf_set(conf, name.c_str(), value.c_str(), reason, sizeof reason) !=
        RD_KAFKA_CONF_OK) {
      rd_.rd_kafka_conf_destroy(conf);
      throw KafkaException(Error(RD_KAFKA_RESP_ERR__INVALID_ARG,
                                 "Invalid option(" + name + "=" +
                                     (IsSecret(name) ? std::string("*") : value) + "): " + reason));
    }
  }
  rd_.rd_kafka_conf_set_opaque(conf, this);
  rd_.rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t* rk, const rd_kafka_message_t* message,
                                           void* opaque) { OnDelivery(rk, message, opaque); });
  rd_.rd_kafka_conf_set_error_cb(conf, [](rd_kafka_t* rk, int code, const char* text,
                                          void* opaque) { OnError(rk, code, text, opaque); });
  rd_.rd_kafka_conf_set_log_cb(conf, &Producer::OnLog);
  rk_ = rd_.rd_kafka_new(RD_KAFKA_PRODUCER, conf, reason, sizeof reason);
  if (rk_ == nullptr) {
    rd_.rd_kafka_conf_destroy(conf);
    throw KafkaException(Error(RD_KAFKA_RESP_ERR__INVALID_ARG, reason));
  }
  thread_ = std::thread([this] { Serve(); });
}

Producer::~Producer() {
  // Waits for what the producer still holds, as closing a producer does.
  rd_.rd_kafka_flush(rk_, -1);
  stopping_.store(true);
  thread_.join();
  rd_.rd_kafka_destroy(rk_);
}

void Producer::Serve() {
  while (!stopping_.load()) rd_.rd_kafka_poll(rk_, 100);
}

void Producer::send(const ProducerRecord& record, DeliveryCallback callback) {
  auto pending = std::make_unique<Pending>(Pending{std::move(callback), record.id});
  const void* key = record.key ? record.key->data() : nullptr;
  const size_t keyLength = record.key ? record.key->size() : 0;
  const rd_kafka_resp_err_t err = rd_.rd_kafka_producev(
      rk_, RD_KAFKA_V_TOPIC(record.topic.c_str()), RD_KAFKA_V_PARTITION(record.partition),
      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_BLOCK), RD_KAFKA_V_KEY(key, keyLength),
      RD_KAFKA_V_VALUE(const_cast<char*>(record.value.data()), record.value.size()),
      RD_KAFKA_V_OPAQUE(pending.get()), RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR)
    throw KafkaException(Error(err, rd_.rd_kafka_err2str(err)));
  pending.release();
}

Error Producer::flush(int64_t timeoutMs) {
  const int wait = timeoutMs > INT_MAX ? -1 : static_cast<int>(timeoutMs);
  return Error(rd_.rd_kafka_flush(rk_, wait));
}

Error Producer::purge() {
  return Error(rd_.rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT));
}

std::optional<BrokerMetadata> Producer::fetchBrokerMetadata(const std::string& topic,
                                                            int timeoutMs) {
  rd_kafka_topic_t* handle = rd_.rd_kafka_topic_new(rk_, topic.c_str(), nullptr);
  if (handle == nullptr) return std::nullopt;
  const rd_kafka_metadata_t* metadata = nullptr;
  const rd_kafka_resp_err_t err = rd_.rd_kafka_metadata(rk_, 0, handle, &metadata, timeoutMs);
  rd_.rd_kafka_topic_destroy(handle);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR || metadata == nullptr) return std::nullopt;
  std::optional<BrokerMetadata> out;
  for (int t = 0; t < metadata->topic_cnt; ++t) {
    const rd_kafka_metadata_topic_t& entry = metadata->topics[t];
    if (topic != entry.topic || entry.err != RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    out = BrokerMetadata{topic, {}};
    for (int p = 0; p < entry.partition_cnt; ++p) out->partitions.push_back(entry.partitions[p].id);
  }
  rd_.rd_kafka_metadata_destroy(metadata);
  return out;
}

void Producer::OnDelivery(rd_kafka_t*, const void* raw, void* opaque) {
  const Library& rd = static_cast<Producer*>(opaque)->rd_;
  const auto* message = static_cast<const rd_kafka_message_t*>(raw);
  std::unique_ptr<Pending> pending(static_cast<Pending*>(message->_private));
  if (!pending) return;
  RecordMetadata metadata;
  metadata.topic = message->rkt ? rd.rd_kafka_topic_name(message->rkt) : "";
  metadata.partition = message->partition;
  metadata.offset = message->offset;
  metadata.recordId = pending->id;
  const Error error(message->err, message->err ? rd.rd_kafka_err2str(message->err) : "");
  if (pending->callback) pending->callback(metadata, error);
}

void Producer::OnError(rd_kafka_t* rk, int code, const char* reason, void* opaque) {
  auto* self = static_cast<Producer*>(opaque);
  if (!self->errorCb_) return;
  if (code == RD_KAFKA_RESP_ERR__FATAL) {
    char text[512];
    const rd_kafka_resp_err_t underlying = self->rd_.rd_kafka_fatal_error(rk, text, sizeof text);
    self->errorCb_(Error(underlying, text, true));
    return;
  }
  self->errorCb_(Error(code, reason ? reason : ""));
}

void Producer::OnLog(const rd_kafka_t* rk, int level, const char* facility, const char* text) {
  auto* self = static_cast<Producer*>(KafkaLibrary().rd_kafka_opaque(rk));
  if (self && self->logCb_) self->logCb_(level, facility, 0, text);
}

}  // namespace kafka

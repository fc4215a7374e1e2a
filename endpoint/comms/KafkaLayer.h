#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct rd_kafka_s rd_kafka_t;

// A thin owner of librdkafka's producer: properties, errors as values and exceptions, and a
// thread that serves delivery reports and error events.
namespace kafka {

struct Library;

class Error {
 public:
  Error() = default;
  explicit Error(int code, std::string message = "", bool fatal = false, bool retriable = false,
                 bool transactionRequiresAbort = false)
      : code_(code),
        message_(std::move(message)),
        fatal_(fatal),
        retriable_(retriable),
        abort_(transactionRequiresAbort) {}

  int value() const { return code_; }
  explicit operator bool() const { return code_ != 0; }
  const std::string& message() const { return message_; }
  bool isFatal() const { return fatal_; }
  bool isRetriable() const { return retriable_; }
  bool transactionRequiresAbort() const { return abort_; }
  // The library's name of the code, then the message when there is one.
  std::string toString() const;

 private:
  int code_ = 0;
  std::string message_;
  bool fatal_ = false;
  bool retriable_ = false;
  bool abort_ = false;
};

class KafkaException : public std::exception {
 public:
  explicit KafkaException(Error error) : error_(std::move(error)), what_(error_.toString()) {}
  const Error& error() const { return error_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Error error_;
  std::string what_;
};

using ErrorCallback = std::function<void(const Error&)>;
using LogCallback = std::function<void(int level, const char* file, int line, const char* text)>;

// Property names to values, in name order, and the two callbacks.
class Properties {
 public:
  void put(const std::string& name, const std::string& value) { values_[name] = value; }
  void setErrorCallback(ErrorCallback callback) { errorCb_ = std::move(callback); }
  void setLogCallback(LogCallback callback) { logCb_ = std::move(callback); }
  std::optional<std::string> getProperty(const std::string& name) const;
  const std::map<std::string, std::string>& map() const { return values_; }
  const ErrorCallback& errorCallback() const { return errorCb_; }
  const LogCallback& logCallback() const { return logCb_; }
  // name=value joined by "|", secrets (names ending in ".password", ".username", "secret",
  // "key" or "pem") shown as "*".
  std::string toString() const;

 private:
  std::map<std::string, std::string> values_;
  ErrorCallback errorCb_;
  LogCallback logCb_;
};

struct ProducerRecord {
  std::string topic;
  int32_t partition = -1;
  // No key at all when absent.
  std::optional<std::string_view> key;
  // Referred to until the delivery report.
  std::string_view value;
  std::optional<uint64_t> id;
};

struct RecordMetadata {
  std::string topic;
  int32_t partition = -1;
  int64_t offset = -1;
  std::optional<uint64_t> recordId;
};

using DeliveryCallback = std::function<void(const RecordMetadata&, const Error&)>;

struct BrokerMetadata {
  std::string topic;
  std::vector<int32_t> partitions;
};

class Producer {
 public:
  // Throws KafkaException when librdkafka cannot be loaded, or refuses a property or the
  // producer.
  explicit Producer(const Properties& properties);
  virtual ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Waits while the queue is full; throws KafkaException when the message is refused.
  void send(const ProducerRecord& record, DeliveryCallback callback);
  // Above INT32_MAX ms: no limit.
  Error flush(int64_t timeoutMs);
  Error purge();
  std::optional<BrokerMetadata> fetchBrokerMetadata(const std::string& topic, int timeoutMs);
  rd_kafka_t* handle() const { return rk_; }

 private:
  static void OnDelivery(rd_kafka_t*, const void* message, void* opaque);
  static void OnError(rd_kafka_t*, int code, const char* reason, void* opaque);
  static void OnLog(const rd_kafka_t*, int level, const char* facility, const char* text);
  void Serve();

  // First: a producer cannot be made without the library.
  const Library& rd_;
  rd_kafka_t* rk_ = nullptr;
  ErrorCallback errorCb_;
  LogCallback logCb_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kafka

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ClientIface.h"
#include "FormatString.h"
#include "OutputState.h"
#include "TlsConfig.h"

namespace Comms {

struct TrovexSettings {
  std::vector<std::string> hosts;
  std::string username;
  std::string password;
  std::string apiKey;
  uint64_t bulkMaxSize = 50;
  uint32_t timeoutSeconds = 90;
  uint32_t delaySeconds = 30;
  bool serverless = false;
};

struct DrevloSettings {
  // "host:port" in policy order.
  std::vector<std::string> hosts;
  TlsConfig tls;
  uint32_t delaySeconds = 30;
  uint32_t timeoutSeconds = 60;
  uint32_t bulkMaxSize = 2048;
  int16_t compressionLevel = 3;
};

enum class KafkaCompression : uint32_t { None = 1, Gzip = 2, Lz4 = 3, Snappy = 4 };
enum class KafkaAuthType : uint32_t {
  Plaintext = 1,
  SaslPlaintext = 2,
  Tls = 3,
  SaslTls = 4,
  Kerberos = 5
};
enum class KafkaSaslMechanism : uint32_t { None = 1, Plain = 2, ScramSha256 = 3, ScramSha512 = 4 };
enum class KafkaPartitionerKind : uint32_t { Random = 1, RoundRobin = 2, Hash = 3 };

struct KafkaHeader {
  std::string key;
  std::string value;
};

struct KafkaOutputSettings {
  std::vector<std::string> hosts;
  std::string version = "1.0.0";
  FormatString keyFormat;
  std::string clientId;
  uint32_t timeoutSeconds = 30;
  uint32_t brokerTimeoutSeconds = 10;
  uint32_t requiredAcks = 1;
  KafkaCompression compression = KafkaCompression::Gzip;
  uint32_t compressionLevel = 4;
  KafkaAuthType authType = KafkaAuthType::Plaintext;
  std::string username;
  std::string password;
  KafkaSaslMechanism saslMechanism = KafkaSaslMechanism::None;
  TlsConfig tls;
  KafkaPartitionerKind partitioner = KafkaPartitionerKind::Hash;
  std::vector<std::string> hashFields;
  bool hashRandom = true;
  uint32_t groupEvents = 0;
  // Shared with the client's session, never changed after reading.
  std::shared_ptr<KafkaTopic> defaultTopic;
  KafkaTopicList topicRules;
  std::vector<std::shared_ptr<KafkaHeader>> headers;
};

// What the output takes of the policy's comms section.
struct CommsSettings {
  OutputType type = OutputType::None;
  BatchSettings batch;
  std::string filePath;
  TrovexSettings trovex;
  TlsConfig trovexTls;
  DrevloSettings drevlo;
  KafkaOutputSettings kafka;
  uint64_t maxTrovexResponseSize = 104857600;
  AlertRateSettings alertRate;
};

// The names the configuration log and the client use, from the one Kafka vocabulary; "unknown"
// for a value outside the kind's range ("UNKNOWN" for a SASL mechanism).
const char* KafkaAuthTypeName(KafkaAuthType type);
const char* KafkaCompressionName(KafkaCompression codec);
const char* KafkaPartitionerName(KafkaPartitionerKind kind);
const char* KafkaSaslMechanismName(KafkaSaslMechanism mechanism);

// The lines of the Kafka output's configuration log. Header values are never shown.
std::vector<std::string> DescribeKafkaSettings(const KafkaOutputSettings& settings);

struct ConfigureOutcome {
  std::string message;
  bool failed = false;
};

}  // namespace Comms

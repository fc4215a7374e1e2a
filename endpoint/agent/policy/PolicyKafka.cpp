#include <algorithm>
#include <cctype>

#include "Log.h"
#include "PolicyLogging.h"
#include "PolicyOutputs.h"
#include "PolicyTlsConfig.h"
#include "StringLib.h"
#include "TraceStatus.h"
#include "Value.h"

namespace PolicyOutputs {

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

StatusCode TopicFailure(StatusCode status) {
  NV_LOG(LogError, "Failed to initialize kafka configuration: %s", StatusCode::GetName(status));
  return status;
}

}  // namespace

StatusCode ReadKafkaSettings(const Value::Map& policy, Value::Map& response,
                             Comms::KafkaOutputSettings& settings) {
  using namespace Comms;
  settings.hosts.clear();
  ReadHosts(policy, response, "output.kafka.hosts", settings.hosts);
  if (settings.hosts.empty()) {
    NV_LOG(LogError, "No valid hosts for Kafka output");
    return StatusCode::NoValidHostsProvided;
  }

  std::string topicText;
  StatusCode status =
      PolicyLogging::ReadString(policy, response, "output.kafka.topic", topicText, true);
  if (status != StatusCode::Success) return TopicFailure(status);
  if (topicText.empty()) return TopicFailure(StatusCode::InvalidKafkaTopic);
  auto topic = std::make_shared<KafkaTopic>();
  topic->condition = TopicCondition::None;
  status = topic->Parse(topicText);
  if (status != StatusCode::Success) return TopicFailure(status);
  settings.defaultTopic = topic;

  TlsConfig tls;
  status = PolicyTlsConfig::Read(tls, policy, "output.kafka.ssl", response);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  settings.tls = tls;

  if (settings.tls.enabled) {
    std::string mechanism;
    if (PolicyLogging::ReadString(policy, response, "output.kafka.sasl.mechanism", mechanism,
                                  true) != StatusCode::Success) {
      settings.authType = KafkaAuthType::Tls;
    } else {
      settings.authType = KafkaAuthType::SaslTls;
      status = PolicyLogging::ReadString(policy, response, "output.kafka.username",
                                         settings.username, true);
      if (status != StatusCode::Success) return status;
      status = PolicyLogging::ReadString(policy, response, "output.kafka.password",
                                         settings.password, true);
      if (status != StatusCode::Success) return status;
      mechanism = Lower(mechanism);
      if (mechanism == "scram-sha-256") {
        settings.saslMechanism = KafkaSaslMechanism::ScramSha256;
      } else if (mechanism == "scram-sha-512") {
        settings.saslMechanism = KafkaSaslMechanism::ScramSha512;
      } else if (mechanism == "plain") {
        settings.saslMechanism = KafkaSaslMechanism::Plain;
      } else {
        NV_LOG(LogError, "%s: %s", StatusCode::GetName(StatusCode::UnknownKafkaSaslType),
               mechanism.c_str());
        return StatusCode::UnknownKafkaSaslType;
      }
    }
  } else {
    std::string text;
    // Credentials over a plain connection would travel in the clear; they are not used.
    if (policy.GetAtPath("output.kafka.sasl.mechanism", text) == StatusCode::Success ||
        policy.GetAtPath("output.kafka.username", text) == StatusCode::Success ||
        policy.GetAtPath("output.kafka.password", text) == StatusCode::Success)
      NV_LOG(LogWarning,
             "Kafka SASL settings ignored: they apply only with output.kafka.ssl configured");
  }

  std::string keyText;
  if (policy.GetAtPath("output.kafka.key", keyText) == StatusCode::Success) {
    NV_LOG(LogDebug, "field (%s) found in config", "output.kafka.key");
    status = settings.keyFormat.Parse(keyText);
    if (status != StatusCode::Success) return status;
  }

  PolicyLogging::ReadString(policy, response, "output.kafka.client_id", settings.clientId, true);
  PolicyLogging::ReadU32(policy, response, "output.kafka.timeout", settings.timeoutSeconds, true);
  PolicyLogging::ReadU32(policy, response, "output.kafka.broker_timeout",
                         settings.brokerTimeoutSeconds, true);
  PolicyLogging::ReadU32(policy, response, "output.kafka.required_acks", settings.requiredAcks,
                         true);

  for (uint32_t i = 0; i < kMaxHosts; ++i) {
    Value::Map object;
    if (PolicyLogging::ReadObject(policy, response,
                                  "output.kafka.headers[" + std::to_string(i) + "]", object,
                                  true) != StatusCode::Success)
      break;
    auto header = std::make_shared<KafkaHeader>();
    if (object.GetString("key", header->key) != StatusCode::Success) {
      NV_LOG(LogError, "%s at array index: %u", "Invalid kafka header key", i);
      break;
    }
    if (object.GetString("value", header->value) != StatusCode::Success) {
      NV_LOG(LogError, "%s at array index: %u", "Invalid kafka header value", i);
      break;
    }
    settings.headers.push_back(header);
  }

  std::string compression;
  if (policy.GetAtPath("output.kafka.compression", compression) == StatusCode::Success) {
    NV_LOG(LogDebug, "field (%s) found in config", "output.kafka.compression");
    const std::string lowered = Lower(compression);
    KafkaCompression codec = settings.compression;
    bool known = true;
    if (lowered == "gzip") {
      codec = KafkaCompression::Gzip;
    } else if (lowered == "lz4") {
      codec = KafkaCompression::Lz4;
    } else if (lowered == "snappy") {
      codec = KafkaCompression::Snappy;
    } else if (lowered == "none") {
      codec = KafkaCompression::None;
    } else {
      known = false;
      NV_LOG(LogError, "%s: %s", StatusCode::GetName(StatusCode::InvalidKafkaCompressionValue),
             compression.c_str());
    }
    if (known) {
      settings.compression = codec;
      PolicyLogging::ReadU32(policy, response, "output.kafka.compression_level",
                             settings.compressionLevel, true);
    }
  }

  Value::Map partition;
  if (PolicyLogging::ReadObject(policy, response, "output.kafka.partition", partition, true) ==
      StatusCode::Success) {
    if (partition.Contains("hash")) {
      settings.partitioner = KafkaPartitionerKind::Hash;
      PolicyLogging::ReadBool(policy, response, "output.kafka.partition.hash.random",
                              settings.hashRandom, true);
      std::string fields;
      if (PolicyLogging::ReadString(policy, response, "output.kafka.partition.hash.hash", fields,
                                    true) == StatusCode::Success) {
        // One path without a comma is one field, not none.
        std::vector<std::string> pieces;
        StringLib::SplitIfContains(fields, ',', pieces);
        settings.hashFields = pieces;
      }
    } else if (partition.Contains("round_robin")) {
      settings.partitioner = KafkaPartitionerKind::RoundRobin;
      PolicyLogging::ReadU32(policy, response, "output.kafka.partition.round_robin.group_events",
                             settings.groupEvents, true);
    } else if (partition.Contains("random")) {
      settings.partitioner = KafkaPartitionerKind::Random;
      PolicyLogging::ReadU32(policy, response, "output.kafka.partition.random.group_events",
                             settings.groupEvents, true);
    } else {
      NV_LOG(LogError, "%s: %s", StatusCode::GetName(StatusCode::InvalidKafkaPartitionValue), "");
    }
  }
  return StatusCode::Success;
}

}  // namespace PolicyOutputs

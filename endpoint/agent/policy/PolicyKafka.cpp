#include <algorithm>
#include <cctype>

#include "Log.h"
#include "PolicyLogging.h"
#include "PolicyOutputs.h"
#include "PolicyTlsConfig.h"
#include "StartupTables.h"
#include "StringLib.h"
#include "TraceStatus.h"
#include "Value.h"

namespace PolicyOutputs {

namespace {

namespace Words = KafkaOutputVocabulary;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The position of the configured text among the first count words, compared without case;
// count when none matches.
size_t FindWord(const std::string& text, const char* const* words, size_t count) {
  const std::string lowered = Lower(text);
  size_t index = 0;
  while (index < count && lowered != Lower(words[index])) ++index;
  return index;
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
      // PLAIN, SCRAM-SHA-256 and SCRAM-SHA-512 are the mechanisms 2 to 4; "UNKNOWN" is none.
      const size_t index = FindWord(mechanism, Words::SaslMechanisms, 3);
      if (index == 3) {
        NV_LOG(LogError, "%s: %s", StatusCode::GetName(StatusCode::UnknownKafkaSaslType),
               Lower(mechanism).c_str());
        return StatusCode::UnknownKafkaSaslType;
      }
      settings.saslMechanism = static_cast<KafkaSaslMechanism>(index + 2);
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
    // none, gzip, lz4 and snappy are the codecs 1 to 4; "unknown" is not a codec to choose.
    const size_t index = FindWord(compression, Words::CompressionCodecs, 4);
    if (index == 4) {
      NV_LOG(LogError, "%s: %s", StatusCode::GetName(StatusCode::InvalidKafkaCompressionValue),
             compression.c_str());
    } else {
      settings.compression = static_cast<KafkaCompression>(index + 1);
      PolicyLogging::ReadU32(policy, response, "output.kafka.compression_level",
                             settings.compressionLevel, true);
    }
  }

  Value::Map partition;
  if (PolicyLogging::ReadObject(policy, response, "output.kafka.partition", partition, true) ==
      StatusCode::Success) {
    // Tested in the vocabulary's order: hash, round_robin, random.
    const char* const hash = Words::PartitionerTypes[0];
    const char* const roundRobin = Words::PartitionerTypes[1];
    const char* const random = Words::PartitionerTypes[2];
    const std::string prefix = "output.kafka.partition.";
    if (partition.Contains(hash)) {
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
    } else if (partition.Contains(roundRobin)) {
      settings.partitioner = KafkaPartitionerKind::RoundRobin;
      PolicyLogging::ReadU32(policy, response, prefix + roundRobin + ".group_events",
                             settings.groupEvents, true);
    } else if (partition.Contains(random)) {
      settings.partitioner = KafkaPartitionerKind::Random;
      PolicyLogging::ReadU32(policy, response, prefix + random + ".group_events",
                             settings.groupEvents, true);
    } else {
      NV_LOG(LogError, "%s: %s", StatusCode::GetName(StatusCode::InvalidKafkaPartitionValue), "");
    }
  }
  return StatusCode::Success;
}

}  // namespace PolicyOutputs

#include "CommsSettings.h"

#include "StartupTables.h"

namespace Comms {

namespace {

namespace Words = KafkaOutputVocabulary;

// "unknown" closes the codec list and names any value outside a table.
const char* Unknown() { return Words::CompressionCodecs[4]; }

}  // namespace

const char* KafkaAuthTypeName(KafkaAuthType type) {
  switch (type) {
    case KafkaAuthType::Plaintext:
      return Words::CompressionCodecs[0];  // "none"
    case KafkaAuthType::SaslPlaintext:
    case KafkaAuthType::SaslTls:
      return Words::AuthenticationTypes[0];
    case KafkaAuthType::Tls:
      return Words::AuthenticationTypes[1];
    case KafkaAuthType::Kerberos:
      return Words::AuthenticationTypes[2];
  }
  return Unknown();
}

const char* KafkaCompressionName(KafkaCompression codec) {
  const auto index = static_cast<uint32_t>(codec);
  return index >= 1 && index <= 4 ? Words::CompressionCodecs[index - 1] : Unknown();
}

const char* KafkaPartitionerName(KafkaPartitionerKind kind) {
  // The vocabulary lists hash, round_robin, random: the kinds 3, 2, 1.
  const auto index = static_cast<uint32_t>(kind);
  return index >= 1 && index <= 3 ? Words::PartitionerTypes[3 - index] : Unknown();
}

const char* KafkaSaslMechanismName(KafkaSaslMechanism mechanism) {
  const auto index = static_cast<uint32_t>(mechanism);
  return index >= 2 && index <= 4 ? Words::SaslMechanisms[index - 2] : Words::SaslMechanisms[3];
}

std::vector<std::string> DescribeKafkaSettings(const KafkaOutputSettings& settings) {
  std::vector<std::string> lines;
  lines.emplace_back("hosts:");
  for (const std::string& host : settings.hosts) lines.push_back("  - " + host);
  lines.push_back(std::string("auth_type:         ") + KafkaAuthTypeName(settings.authType));
  lines.push_back(std::string("compression:       ") + KafkaCompressionName(settings.compression));
  lines.push_back("compression level: " + std::to_string(settings.compressionLevel));
  lines.emplace_back("partitioner:");
  lines.push_back(std::string("    type: ") + KafkaPartitionerName(settings.partitioner));
  if (settings.partitioner == KafkaPartitionerKind::Hash && !settings.hashFields.empty()) {
    lines.emplace_back("    fields:");
    for (const std::string& field : settings.hashFields) lines.push_back("      - " + field);
  }
  if (settings.defaultTopic) lines.push_back("default topic:     " + settings.defaultTopic->text);
  if (!settings.topicRules.empty()) {
    lines.emplace_back("topics:");
    for (const auto& topic : settings.topicRules) {
      if (!topic) continue;
      lines.push_back("  - topic: " + topic->text);
      if (topic->condition == TopicCondition::None) continue;
      lines.push_back(std::string("    condition: ") + TopicConditionName(topic->condition));
      lines.push_back("    field:     " + topic->field);
      lines.push_back("    value:     " + topic->value);
    }
  }
  if (!settings.headers.empty()) {
    lines.emplace_back("headers:");
    for (const auto& header : settings.headers) {
      if (!header) continue;
      lines.push_back("  - key:   " + header->key);
      lines.emplace_back("    value: ********");
    }
  }
  return lines;
}

}  // namespace Comms

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommsSettings.h"

namespace {

using namespace Comms;

TEST(KafkaSettingsNames, EveryValueAndOneOutsideEachRange) {
  const struct {
    std::string got;
    const char* expected;
  } cases[] = {
      {KafkaAuthTypeName(static_cast<KafkaAuthType>(0)), "unknown"},
      {KafkaAuthTypeName(KafkaAuthType::Plaintext), "none"},
      {KafkaAuthTypeName(KafkaAuthType::SaslPlaintext), "user_pass"},
      {KafkaAuthTypeName(KafkaAuthType::Tls), "ssl"},
      {KafkaAuthTypeName(KafkaAuthType::SaslTls), "user_pass"},
      {KafkaAuthTypeName(KafkaAuthType::Kerberos), "kerberos"},
      {KafkaAuthTypeName(static_cast<KafkaAuthType>(6)), "unknown"},
      {KafkaCompressionName(static_cast<KafkaCompression>(0)), "unknown"},
      {KafkaCompressionName(KafkaCompression::None), "none"},
      {KafkaCompressionName(KafkaCompression::Gzip), "gzip"},
      {KafkaCompressionName(KafkaCompression::Lz4), "lz4"},
      {KafkaCompressionName(KafkaCompression::Snappy), "snappy"},
      {KafkaCompressionName(static_cast<KafkaCompression>(5)), "unknown"},
      {KafkaPartitionerName(static_cast<KafkaPartitionerKind>(0)), "unknown"},
      {KafkaPartitionerName(KafkaPartitionerKind::Random), "random"},
      {KafkaPartitionerName(KafkaPartitionerKind::RoundRobin), "round_robin"},
      {KafkaPartitionerName(KafkaPartitionerKind::Hash), "hash"},
      {KafkaPartitionerName(static_cast<KafkaPartitionerKind>(4)), "unknown"},
      {KafkaSaslMechanismName(KafkaSaslMechanism::None), "UNKNOWN"},
      {KafkaSaslMechanismName(KafkaSaslMechanism::Plain), "PLAIN"},
      {KafkaSaslMechanismName(KafkaSaslMechanism::ScramSha256), "SCRAM-SHA-256"},
      {KafkaSaslMechanismName(KafkaSaslMechanism::ScramSha512), "SCRAM-SHA-512"},
      {KafkaSaslMechanismName(static_cast<KafkaSaslMechanism>(5)), "UNKNOWN"},
      {TopicConditionName(TopicCondition::None), ""},
      {TopicConditionName(TopicCondition::Equals), "equals"},
      {TopicConditionName(TopicCondition::Contains), "contains"},
      {TopicConditionName(TopicCondition::Regexp), "regexp"},
      {TopicConditionName(static_cast<TopicCondition>(5)), "unknown"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].expected) << i;
}

// Topic rules with a condition show it, one without shows only its topic; a partitioner other
// than hash lists no fields, and no default topic leaves its line out.
TEST(KafkaSettingsNames, DescriptionOfTopicRulesAndAPlainPartitioner) {
  KafkaOutputSettings settings;
  settings.hosts = {"k:9092"};
  settings.authType = KafkaAuthType::Kerberos;
  settings.compression = KafkaCompression::None;
  settings.compressionLevel = 0;
  settings.partitioner = KafkaPartitionerKind::RoundRobin;
  settings.hashFields = {"ignored.field"};
  auto matched = std::make_shared<KafkaTopic>();
  matched->text = "critical";
  matched->condition = TopicCondition::Contains;
  matched->field = "event.kind";
  matched->value = "alert";
  auto always = std::make_shared<KafkaTopic>();
  always->text = "everything";
  settings.topicRules = {matched, always};
  const std::vector<std::string> expected = {
      "hosts:",
      "  - k:9092",
      "auth_type:         kerberos",
      "compression:       none",
      "compression level: 0",
      "partitioner:",
      "    type: round_robin",
      "topics:",
      "  - topic: critical",
      "    condition: contains",
      "    field:     event.kind",
      "    value:     alert",
      "  - topic: everything",
  };
  EXPECT_EQ(DescribeKafkaSettings(settings), expected);
}

}  // namespace

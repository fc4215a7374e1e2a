#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "StartupTables.h"

namespace {

TEST(StartupTablesTest, FixedTables) {
  EXPECT_EQ(std::vector<std::string>(std::begin(LogHandlerNames), std::end(LogHandlerNames)),
            (std::vector<std::string>{"stdout", "stderr", "syslog", "file"}));

  const auto& names = InitSystemNames();
  const std::map<int32_t, std::string> expected = {
      {0, "invalid"}, {1, "upstart"}, {2, "systemd"}, {3, "openrc"}};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(names.count(4), 0u);
  EXPECT_EQ(names.count(-1), 0u);

  const uint8_t options[] = {FileHashOptions::Md5,      FileHashOptions::Sha1,
                             FileHashOptions::Sha256,   FileHashOptions::Option16,
                             FileHashOptions::Option64, FileHashOptions::Option128};
  EXPECT_EQ(std::vector<int>(std::begin(options), std::end(options)),
            (std::vector<int>{1, 2, 4, 16, 64, 128}));

  std::vector<std::string> words;
  auto add = [&words](const auto& table) {
    for (const char* word : table) words.emplace_back(word);
  };
  add(KafkaOutputVocabulary::CompressionCodecs);
  add(KafkaOutputVocabulary::PartitionerTypes);
  add(KafkaOutputVocabulary::AuthenticationTypes);
  add(KafkaOutputVocabulary::SaslMechanisms);
  add(KafkaOutputVocabulary::TopicConditionOperators);
  EXPECT_EQ(words, (std::vector<std::string>{
                       "none", "gzip", "lz4", "snappy", "unknown", "hash", "round_robin",
                       "random", "user_pass", "ssl", "kerberos", "PLAIN", "SCRAM-SHA-256",
                       "SCRAM-SHA-512", "UNKNOWN", "equals", "contains", "regexp"}));
}

TEST(StartupTablesTest, FileScoreEventIdsStartAtZero) {
  // The only caller in this binary: the first id of the run is 0.
  EXPECT_EQ(NextFileScoreEventId(), 0u);
  EXPECT_EQ(NextFileScoreEventId(), 1u);
}

TEST(StartupTablesTest, QuarantineKeyIsSevenCapitals) {
  const std::string initial = QuarantineTransformKey::Get();
  EXPECT_EQ(initial, QuarantineTransformKey::kDefault);
  const struct {
    const char* key;
    bool taken;
  } cases[] = {{"ABCDEFG", true}, {"ABCDEF", false}, {"ABCDEFGH", false},
               {"ABCdEFG", false}, {"ABC1EFG", false}, {"", false}};
  for (const auto& c : cases) {
    const std::string before = QuarantineTransformKey::Get();
    EXPECT_EQ(QuarantineTransformKey::Set(c.key) == StatusCode::Success, c.taken) << c.key;
    EXPECT_EQ(QuarantineTransformKey::Get(), c.taken ? std::string(c.key) : before) << c.key;
  }
  QuarantineTransformKey::Set(initial);
}

// Before the host collection and the start record them, the process facts read as nothing.
TEST(StartupTablesTest, ProcessFactsBeforeTheyAreCollected) {
  AgentGlobals& globals = AgentGlobals::Instance();
  EXPECT_EQ(globals.AgentStartMs.Get(), 0);
  EXPECT_FALSE(globals.SessionData.Get());
  EXPECT_FALSE(globals.HostIsolationSupported.Get());
  EXPECT_FALSE(globals.InKubernetes.Get());
  EXPECT_TRUE(globals.IpAddresses.Get().empty());
  EXPECT_TRUE(globals.MacAddresses.Get().empty());
  for (const LockedString* text : {&globals.HostName, &globals.Fqdn, &globals.OsVersion,
                                   &globals.OsFull, &globals.OsVariant, &globals.OsFamily,
                                   &globals.OsKernel, &globals.AgentId, &globals.HostId,
                                   &globals.ManagementAgentId, &globals.CaptureMode})
    EXPECT_EQ(text->Get(), "");
  const HostIsolationFlags isolation = globals.HostIsolation.Get();
  EXPECT_FALSE(isolation.configurationInEffect);
  EXPECT_TRUE(isolation.configurationIsolates);
  EXPECT_FALSE(isolation.isolated);
}

}  // namespace

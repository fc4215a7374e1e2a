#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileCacheFixture.h"
#include "YaraLib.h"
#include "support/SignatureArtifacts.h"

namespace {

const std::string kCacheHash(64, 'a');

std::shared_ptr<YaraMatch> CachedMatch(const std::string& threat, const std::string& data) {
  auto match = std::make_shared<YaraMatch>();
  match->scanId = "17";
  match->ruleName = "rule-" + threat;
  match->tag = "beta";
  match->yaraVersion = "5";
  match->ruleSetIdentifier = "filescore-production";
  match->ruleFingerprint = "fp";
  match->ruleId = "id-1";
  match->threatName = threat;
  match->severity = 0xFFFFFFFFFFFFFFF0u;
  for (int i = 0; i < 2; ++i) {
    auto piece = std::make_shared<YaraStringMatch>();
    piece->matchData = data;
    piece->matchLength = static_cast<int32_t>(data.size());
    piece->fixedOffset = 0x8000000000000001u + static_cast<uint64_t>(i);
    piece->variableName = "$s" + std::to_string(i);
    match->matches.push_back(piece);
  }
  return match;
}

// Every field of the records, the scan id left out since the cache does not keep it.
std::string CachedText(const YaraMatches& matches) {
  std::string text;
  for (const auto& m : matches) {
    text += m->ruleName + "|" + m->tag + "|" + m->yaraVersion + "|" + m->ruleSetIdentifier + "|" +
            m->ruleFingerprint + "|" + m->ruleId + "|" + m->threatName + "|" +
            std::to_string(m->severity) + "|" + m->scanId;
    for (const auto& p : m->matches) {
      text += " [" + p->matchData + "," + std::to_string(p->matchLength) + "," +
              std::to_string(p->fixedOffset) + "," + p->variableName + "]";
    }
    text += "\n";
  }
  return text;
}

class YaraResultCacheTest : public FileCacheFixture {
 protected:
  void SetUp() override {
    FileCacheFixture::SetUp();
    ASSERT_EQ(FileCache::Start(), StatusCode::Success);
  }
  StatusCode Lookup(const std::string& identifier, const std::string& version, YaraMatches& out) {
    return YaraLib::ResultLookupHook.load()(kCacheHash, identifier, version, out);
  }
  StatusCode Store(const std::string& identifier, const std::string& version,
                   const YaraMatches& matches) {
    return YaraLib::ResultStoreHook.load()(kCacheHash, identifier, version, matches);
  }
  uint64_t YaraRows() {
    SqlRows rows;
    uint64_t count = 0;
    EXPECT_EQ(Current()->QueryBound({SqlInt}, rows, "SELECT COUNT(*) FROM YARA", {}),
              StatusCode::Success);
    if (rows.size() == 1) rows[0][0]->GetUInt64(count);
    return count;
  }
};

TEST_F(YaraResultCacheTest, AStoredResultComesBackAsItWasStored) {
  const struct Case {
    const char* name;
    YaraMatches stored;
    std::string expected;
  } cases[] = {
      {"no match", {}, ""},
      {"two matches in order",
       {CachedMatch("Linux.A", "abc"), CachedMatch("Linux.B", std::string("x\0y", 3))},
       "rule-Linux.A|beta|5|filescore-production|fp|id-1|Linux.A|18446744073709551600|"
       " [abc,3,9223372036854775809,$s0] [abc,3,9223372036854775810,$s1]\n"
       "rule-Linux.B|beta|5|filescore-production|fp|id-1|Linux.B|18446744073709551600|"
       " [" + std::string("x\0y", 3) + ",3,9223372036854775809,$s0] [" +
           std::string("x\0y", 3) + ",3,9223372036854775810,$s1]\n"},
      {"data that is not UTF-8 comes back empty", {CachedMatch("T", "\xff\xfe")},
       "rule-T|beta|5|filescore-production|fp|id-1|T|18446744073709551600|"
       " [,2,9223372036854775809,$s0] [,2,9223372036854775810,$s1]\n"},
      {"an empty threat name", {CachedMatch("", "d")},
       "rule-|beta|5|filescore-production|fp|id-1||18446744073709551600|"
       " [d,1,9223372036854775809,$s0] [d,1,9223372036854775810,$s1]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Store("filescore-production", "filescore-production:5", c.stored),
              StatusCode::Success);
    YaraMatches out{CachedMatch("old", "old")};
    ASSERT_EQ(Lookup("filescore-production", "filescore-production:5", out), StatusCode::Success);
    EXPECT_EQ(CachedText(out), c.expected);
  }
  EXPECT_EQ(YaraRows(), 1u) << "each store replaced the row of the same key";
}

TEST_F(YaraResultCacheTest, OnlyTheSameKeyFindsAResult) {
  ASSERT_EQ(Store("set", "set:1", {CachedMatch("T", "d")}), StatusCode::Success);
  const struct {
    const char* name;
    std::string hash;
    const char* identifier;
    const char* version;
    int32_t status;
  } cases[] = {
      {"the key", kCacheHash, "set", "set:1", 0},
      {"another version", kCacheHash, "set", "set:2", StatusCode::InvalidValue},
      {"another set", kCacheHash, "other", "set:1", StatusCode::InvalidValue},
      {"other content", std::string(64, 'b'), "set", "set:1", StatusCode::InvalidValue},
      {"no hash", "", "set", "set:1", StatusCode::InvalidParameter},
      {"no identifier", kCacheHash, "", "set:1", StatusCode::InvalidParameter},
      {"no version", kCacheHash, "set", "", StatusCode::InvalidParameter},
      {"quotes stay text", kCacheHash, "set' OR '1'='1", "set:1", StatusCode::InvalidValue},
  };
  for (const auto& c : cases) {
    YaraMatches out{CachedMatch("kept", "kept")};
    EXPECT_EQ(Database::SelectYaraResult(c.hash, c.identifier, c.version, out).value, c.status)
        << c.name;
    EXPECT_EQ(out.size(), 1u) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(out[0]->threatName, "kept") << c.name << ": the list stays";
    }
  }
}

TEST_F(YaraResultCacheTest, AMalformedResultIsAMiss) {
  const std::string garbage = "\xc1\x00\x93";
  const std::vector<SqlBlob> blobs{{1, garbage.data(), static_cast<int32_t>(garbage.size())}};
  ASSERT_EQ(Current()->ExecFormatWithBlob(
                "INSERT INTO YARA(IDENTIFIER, VERSION, HASH, RESULT) VALUES (%Q, %Q, %Q, ?)",
                &blobs, "set", "set:1", kCacheHash.c_str()),
            StatusCode::Success);
  YaraMatches out{CachedMatch("kept", "kept")};
  EXPECT_NE(Lookup("set", "set:1", out), StatusCode::Success);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->threatName, "kept");
}

TEST_F(YaraResultCacheTest, AfterTheStopBothHooksAnswerShuttingDown) {
  ASSERT_EQ(Store("set", "set:1", {}), StatusCode::Success);
  ASSERT_EQ(FileCache::Stop(), StatusCode::Success);
  YaraMatches out;
  EXPECT_EQ(Lookup("set", "set:1", out), StatusCode::ShuttingDown);
  EXPECT_EQ(Store("set", "set:1", {}), StatusCode::ShuttingDown);
  ASSERT_EQ(FileCache::Start(), StatusCode::Success);
  EXPECT_EQ(Lookup("set", "set:1", out), StatusCode::Success) << "kept across the restart";
}

TEST_F(YaraResultCacheTest, TheTableKeepsAtMostTenThousandRows) {
  for (int i = 0; i < 10010; ++i) {
    ASSERT_EQ(Current()->StoreYaraResult(std::to_string(i), "set", "set:1", {}), StatusCode::Success);
  }
  EXPECT_EQ(YaraRows(), 10000u);
}

// The scanner with the hooks the start installed: a result found once is answered from
// cache.db, a failed scan leaves no row.
TEST_F(YaraResultCacheTest, ScansUseTheCacheThroughTheInstalledHooks) {
  ScopedYaraInstance yara;
  const YaraRuleSetKey key = LoadForTest(
      {{"filescore-production",
        SignatureArtifactOf("5", {"rule hit { meta: threat_name = \"Linux.Hit\" strings: $h = "
                                  "\"HIT\" condition: $h }"})}},
      "file");
  const std::string content = "a HIT";
  YaraMatches first;
  ASSERT_EQ(YaraLib::Scan(content.data(), content.size(), "f", key, 1000, false, true, first),
            StatusCode::Success);
  ASSERT_EQ(YaraRows(), 1u);
  DigestSet digests;
  ASSERT_EQ(Hash::ComputeDigests(content.data(), content.size(), digests, false, false, true),
            StatusCode::Success);
  // A row changed behind the scanner's back shows that the second answer is the row.
  ASSERT_EQ(Current()->StoreYaraResult(digests.sha256, key.identifier, key.version,
                                       {CachedMatch("Linux.FromRow", "HIT")}),
            StatusCode::Success);
  YaraMatches second;
  ASSERT_EQ(YaraLib::Scan(content.data(), content.size(), "f", key, 1000, false, true, second),
            StatusCode::Success);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->threatName, "Linux.FromRow");
  const std::string big = std::string(64u << 20, 'H') + "HIT";
  YaraMatches timedOut;
  EXPECT_EQ(YaraLib::Scan(big.data(), big.size(), "big", key, 1, false, true, timedOut),
            StatusCode::Timeout);
  EXPECT_EQ(YaraRows(), 1u);
}

}  // namespace

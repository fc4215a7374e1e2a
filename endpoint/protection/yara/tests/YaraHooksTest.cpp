#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Hash.h"
#include "YaraLib.h"
#include "support/SignatureArtifacts.h"

namespace {

// What the hooks saw, and the answer the lookup gives.
struct HookRecord {
  std::vector<std::string> lookups;
  std::vector<std::string> stores;
  size_t storedCount = 0;
  bool hit = false;
  YaraMatches cached;
};
HookRecord gHookRecord;

StatusCode RecordLookup(const std::string& sha256, const std::string& identifier,
                        const std::string& version, YaraMatches& out) {
  gHookRecord.lookups.push_back(sha256 + " " + identifier + " " + version);
  if (!gHookRecord.hit) return StatusCode::InvalidValue;
  out = gHookRecord.cached;
  return StatusCode::Success;
}

StatusCode RecordStore(const std::string& sha256, const std::string& identifier,
                       const std::string& version, const YaraMatches& matches) {
  gHookRecord.stores.push_back(sha256 + " " + identifier + " " + version);
  gHookRecord.storedCount = matches.size();
  return StatusCode::Success;
}

class YaraHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gHookRecord = HookRecord();
    YaraLib::ResultLookupHook.store(&RecordLookup);
    YaraLib::ResultStoreHook.store(&RecordStore);
  }
  void TearDown() override {
    YaraLib::ResultLookupHook.store(nullptr);
    YaraLib::ResultStoreHook.store(nullptr);
  }
  static std::string Sha256(const std::string& data) {
    DigestSet digests;
    EXPECT_EQ(Hash::ComputeDigests(data.data(), data.size(), digests, false, false, true),
              StatusCode::Success);
    return digests.sha256;
  }
  ScopedYaraInstance instance_;
};

TEST_F(YaraHooksTest, ScansAskTheCacheFirstAndStoreWhatTheyFound) {
  const YaraRuleSetKey key = LoadForTest(
      {{"filescore-production", SignatureArtifactOf("4", {"rule hit { strings: $h = \"HIT\" condition: $h }"})}});
  const std::string matching = "a HIT here";
  const std::string clean = "nothing";
  const std::string keyText = " filescore-production filescore-production:4";
  auto stored = std::make_shared<YaraMatch>();
  stored->ruleName = "from-cache";
  const struct Case {
    const char* name;
    const std::string* data;
    bool useCache;
    bool hit;
    std::vector<std::string> rules;
    std::vector<std::string> lookups;
    std::vector<std::string> stores;
  } cases[] = {
      {"a miss scans and stores", &matching, true, false, {"hit"},
       {Sha256(matching) + keyText}, {Sha256(matching) + keyText}},
      {"no match is stored as well", &clean, true, false, {}, {Sha256(clean) + keyText},
       {Sha256(clean) + keyText}},
      {"a stored result skips the scan", &clean, true, true, {"from-cache"},
       {Sha256(clean) + keyText}, {}},
      {"without the cache neither hook runs", &matching, false, true, {"hit"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gHookRecord = HookRecord();
    gHookRecord.hit = c.hit;
    gHookRecord.cached = {stored};
    YaraMatches matches;
    ASSERT_EQ(YaraLib::Scan(c.data->data(), c.data->size(), "path", key, 1000, false, c.useCache,
                            matches),
              StatusCode::Success);
    EXPECT_EQ(RuleNames(matches), c.rules);
    EXPECT_EQ(gHookRecord.lookups, c.lookups);
    EXPECT_EQ(gHookRecord.stores, c.stores);
    if (!c.stores.empty()) {
      EXPECT_EQ(gHookRecord.storedCount, c.rules.size());
    }
  }
}

// A rule that matches at the start of a buffer far too big for the time-out: the scan fails,
// reports nothing and caches nothing, so the content is never taken as clean.
TEST_F(YaraHooksTest, ATimedOutScanGivesNoMatchesAndNoCacheEntry) {
  const YaraRuleSetKey key = LoadForTest(
      {{"n", SignatureArtifactOf("1", {"rule early { strings: $e = \"EARLY\" condition: $e }",
                                       "rule spread { strings: $x = { 41 ?? ?? 42 } condition: $x }"})}});
  std::string buffer = "EARLY" + std::string(64u << 20, 'A');
  YaraMatches matches;
  EXPECT_EQ(YaraLib::Scan(buffer.data(), buffer.size(), "big", key, 1, false, true, matches),
            StatusCode::Timeout);
  EXPECT_TRUE(matches.empty());
  EXPECT_EQ(gHookRecord.lookups.size(), 1u);
  EXPECT_TRUE(gHookRecord.stores.empty());
  buffer.resize(4096);
  EXPECT_EQ(YaraLib::Scan(buffer.data(), buffer.size(), "small", key, 60000, false, true, matches),
            StatusCode::Success)
      << "the same rules within their time";
  EXPECT_EQ(RuleNames(matches), std::vector<std::string>{"early"});
  EXPECT_EQ(gHookRecord.stores.size(), 1u);
}

}  // namespace

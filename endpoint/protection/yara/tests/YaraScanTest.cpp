#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "YaraLib.h"
#include "support/SignatureArtifacts.h"

namespace {

// One string match as "variable@offset=data".
std::vector<std::string> StringMatchTexts(const YaraMatch& match) {
  std::vector<std::string> texts;
  for (const auto& piece : match.matches) {
    EXPECT_EQ(piece->matchLength, static_cast<int32_t>(piece->matchData.size()));
    texts.push_back(piece->variableName + "@" + std::to_string(piece->fixedOffset) + "=" +
                    piece->matchData);
  }
  return texts;
}

StatusCode ScanText(const std::string& buffer, const YaraRuleSetKey& key, YaraMatches& out,
                    int32_t timeoutMs = 0, bool useCache = false) {
  return YaraLib::Scan(buffer.data(), buffer.size(), "buffer", key, timeoutMs, false, useCache,
                       out);
}

TEST(YaraScanTest, AMatchCarriesTheRulesMetadataTagAndStrings) {
  ScopedYaraInstance instance;
  const struct Case {
    const char* name;
    std::string rule;
    std::string buffer;
    const char* tag;
    const char* id;
    const char* fingerprint;
    const char* threat;
    uint64_t severity;
    std::vector<std::string> strings;
  } cases[] = {
      {"metadata, last one wins, other types ignored",
       "rule m { meta: id = \"first\" id = \"r-1\" fingerprint = \"fp\" threat_name = \"Linux.T\" "
       "severity = 70 other = \"x\" threat_name = true "
       "strings: $a = \"needle\" condition: $a }",
       "..needle..", "", "r-1", "fp", "Linux.T", 70, {"$a@2=needle"}},
      {"a severity given as text is not one", "rule m { meta: severity = \"9\" condition: true }",
       "x", "", "", "", "", 0, {}},
      {"beta wins over later tags", "rule m : x beta y { condition: true }", "x", "beta", "", "",
       "", 0, {}},
      {"else the last tag", "rule m : x y { condition: true }", "x", "y", "", "", "", 0, {}},
      {"private strings are not reported",
       "rule m { strings: $p = \"secret\" private $q = \"open\" condition: $p and $q }",
       "secret open", "", "", "", "", 0, {"$q@7=open"}},
      {"only private strings leave the list empty",
       "rule m { strings: $p = \"secret\" private condition: $p }", "a secret", "", "", "", "", 0,
       {}},
      {"every string in rule order",
       "rule m { strings: $b = \"bb\" $a = \"aa\" condition: all of them }", "aa bb aa", "", "",
       "", "", 0, {"$b@3=bb", "$a@0=aa", "$a@6=aa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const YaraRuleSetKey key = LoadForTest({{"memoryscan-production", SignatureArtifactOf("5", {c.rule})}});
    YaraMatches matches;
    ASSERT_EQ(ScanText(c.buffer, key, matches), StatusCode::Success);
    ASSERT_EQ(matches.size(), 1u);
    const YaraMatch& match = *matches[0];
    EXPECT_EQ(match.ruleName, "m");
    EXPECT_EQ(match.ruleSetIdentifier, "memoryscan-production");
    EXPECT_EQ(match.yaraVersion, "5");
    EXPECT_EQ(match.tag, c.tag);
    EXPECT_EQ(match.ruleId, c.id);
    EXPECT_EQ(match.ruleFingerprint, c.fingerprint);
    EXPECT_EQ(match.threatName, c.threat);
    EXPECT_EQ(match.severity, c.severity);
    EXPECT_EQ(StringMatchTexts(match), c.strings);
  }
}

TEST(YaraScanTest, StringMatchesAreBoundedInCountAndData) {
  ScopedYaraInstance instance;
  const YaraRuleSetKey key = LoadForTest(
      {{"n", SignatureArtifactOf("1", {"rule many { strings: $m = \"<hit>\" condition: $m }",
                                       "rule longest { strings: $w = /Wq+/ condition: $w }"})}});
  std::string buffer;
  for (int i = 0; i < 100; ++i) buffer += "<hit>-";
  const size_t wideAt = buffer.size();
  buffer += "W" + std::string(600, 'q');
  YaraMatches matches;
  ASSERT_EQ(ScanText(buffer, key, matches), StatusCode::Success);
  ASSERT_EQ(matches.size(), 2u);
  for (const auto& match : matches) {
    if (match->ruleName == "many") {
      ASSERT_EQ(match->matches.size(), YaraLib::kMaxStringMatches);
      for (size_t i = 0; i < match->matches.size(); ++i) {
        EXPECT_EQ(match->matches[i]->fixedOffset, i * 6);
        EXPECT_EQ(match->matches[i]->matchData, "<hit>");
      }
    } else {
      ASSERT_EQ(match->matches.size(), 1u);
      EXPECT_EQ(match->matches[0]->fixedOffset, wideAt);
      EXPECT_EQ(match->matches[0]->matchLength, 512);
      EXPECT_EQ(match->matches[0]->matchData, buffer.substr(wideAt, 512));
    }
  }
}

TEST(YaraScanTest, MatchesComeHighestSeverityFirstAndSplitByArtifact) {
  ScopedYaraInstance instance;
  auto rule = [](const std::string& name, int severity) {
    return "rule " + name + " { meta: severity = " + std::to_string(severity) +
           " condition: true }";
  };
  const YaraRuleSetKey key = LoadForTest(
      {{"memoryscan-production", SignatureArtifactOf("7", {rule("low", 10), rule("high", 90)})},
       {"memoryscan-diagnostic", SignatureArtifactOf("8", {rule("mid", 50), rule("huge", -1)})}});
  YaraMatches matches;
  ASSERT_EQ(ScanText("x", key, matches), StatusCode::Success);
  EXPECT_EQ(RuleNames(matches), (std::vector<std::string>{"huge", "high", "mid", "low"}))
      << "severities compare as unsigned numbers";
  const struct {
    const char* name;
    std::vector<std::string> rules;
    const char* version;
  } splits[] = {
      {"memoryscan-production", {"high", "low"}, "7"},
      {"memoryscan-diagnostic", {"huge", "mid"}, "8"},
      {"memoryscan-test-load", {}, ""},
  };
  for (const auto& split : splits) {
    const YaraMatches kept = YaraLib::FilterMatchesByArtifact(matches, split.name);
    EXPECT_EQ(RuleNames(kept), split.rules) << split.name;
    for (const auto& match : kept) {
      EXPECT_EQ(match->yaraVersion, split.version);
      EXPECT_TRUE(match == matches[0] || match == matches[1] || match == matches[2] ||
                  match == matches[3])
          << "the records are shared";
    }
  }
}

TEST(YaraScanTest, ScansRefuseWhatTheyCannotRun) {
  ScopedYaraInstance instance;
  const YaraRuleSetKey key =
      LoadForTest({{"n", SignatureArtifactOf("1", {"rule t { condition: true }"})}});
  YaraMatches matches;
  EXPECT_EQ(YaraLib::Scan(nullptr, 4, "", key, 0, false, false, matches),
            StatusCode::InvalidParameter);
  EXPECT_EQ(ScanText("x", YaraRuleSetKey{"absent", "absent:1"}, matches), StatusCode::NotFound);
  EXPECT_TRUE(matches.empty());
  EXPECT_EQ(YaraLib::Scan("", 0, "", key, 0, true, false, matches), StatusCode::Success)
      << "an empty buffer is scanned";
  EXPECT_EQ(RuleNames(matches), std::vector<std::string>{"t"});
}

TEST(YaraScanTest, EachScanHasItsOwnId) {
  ScopedYaraInstance instance;
  const YaraRuleSetKey key =
      LoadForTest({{"n", SignatureArtifactOf("1", {"rule a { condition: true }",
                                                   "rule b { condition: true }"})}});
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    YaraMatches matches;
    ASSERT_EQ(ScanText("x", key, matches), StatusCode::Success);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0]->scanId, matches[1]->scanId);
    ids.insert(matches[0]->scanId);
  }
  EXPECT_EQ(ids.size(), 3u);
}

// A file padded with one string overflows libyara's per-string match limit; the scan still
// succeeds and reports the rule.
TEST(YaraScanTest, TooManyMatchesOfOneStringStillReportTheRule) {
  ScopedYaraInstance instance;
  const YaraRuleSetKey key = LoadForTest(
      {{"n", SignatureArtifactOf("1", {"rule padded { strings: $a = \"AAAA\" condition: $a }",
                                       "rule tail { strings: $t = \"TAIL\" condition: $t }"})}});
  const std::string buffer = std::string(1000100, 'A') + "TAIL";
  YaraMatches matches;
  ASSERT_EQ(ScanText(buffer, key, matches, 600000), StatusCode::Success);
  std::vector<std::string> names = RuleNames(matches);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"padded", "tail"}));
  for (const auto& match : matches) {
    if (match->ruleName == "padded") {
      EXPECT_EQ(match->matches.size(), YaraLib::kMaxStringMatches);
    }
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "YaraLib.h"
#include "support/ScratchDir.h"
#include "support/SignatureArtifacts.h"

namespace {

const char* const kOracleRules[] = {
    "rule text_marker { strings: $t = \"NV-MARKER\" condition: $t }",
    "rule hex_jump { strings: $h = { 4E 56 [2-4] 5A 5A } condition: $h }",
    "rule nocase_word { strings: $w = \"evil\" nocase condition: #w >= 2 }",
    "rule regex_digits { strings: $r = /ID=[0-9]{3,6};/ condition: $r }",
    "rule two_strings { strings: $a = \"left\" $b = \"right\" condition: $a and $b }",
    "rule at_start { strings: $s = { 7F 45 } condition: $s at 0 }",
};

const char* const kOraclePieces[] = {"NV-MARKER", "NVabZZ", "NVabcZZ", "EvIl", "evil",
                                     "ID=1234;", "ID=12;", "left", "right", "\x7f\x45"};

// A buffer of random bytes with some pieces placed at random offsets.
std::string OracleBuffer(uint32_t seed) {
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::string buffer(2048 + next() % 4096, '\0');
  for (char& byte : buffer) byte = static_cast<char>(next() % 96 + 32);
  const uint32_t pieces = next() % 8;
  for (uint32_t i = 0; i < pieces; ++i) {
    const std::string piece = kOraclePieces[next() % std::size(kOraclePieces)];
    const size_t at = next() % (buffer.size() - piece.size());
    buffer.replace(at, piece.size(), piece);
  }
  if (next() % 3 == 0) buffer.replace(0, 2, "\x7f\x45");
  return buffer;
}

// "rule $var@offset" per string match, and "rule" per matched rule, as the yara tool reports.
std::set<std::string> OracleReport(const std::string& rulesPath, const std::string& dataPath) {
  std::set<std::string> lines;
  FILE* pipe = popen(("yara -s '" + rulesPath + "' '" + dataPath + "'").c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return lines;
  char line[8192];
  std::string rule;
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text(line);
    if (text.rfind("0x", 0) == 0) {
      const size_t colon = text.find(':');
      const size_t second = text.find(':', colon + 1);
      const unsigned long long offset = std::stoull(text.substr(2, colon - 2), nullptr, 16);
      lines.insert(rule + " " + text.substr(colon + 1, second - colon - 1) + "@" +
                   std::to_string(offset));
    } else {
      rule = text.substr(0, text.find(' '));
      lines.insert(rule);
    }
  }
  EXPECT_EQ(pclose(pipe), 0);
  return lines;
}

std::set<std::string> WrapperReport(const YaraMatches& matches) {
  std::set<std::string> lines;
  for (const auto& match : matches) {
    lines.insert(match->ruleName);
    for (const auto& piece : match->matches) {
      lines.insert(match->ruleName + " " + piece->variableName + "@" +
                   std::to_string(piece->fixedOffset));
    }
  }
  return lines;
}

TEST(YaraOracleTest, MatchesAndOffsetsEqualTheYaraTool) {
  ScopedYaraInstance instance;
  const ScratchDir dir;
  std::string rulesText;
  std::vector<std::string> rules;
  for (const char* rule : kOracleRules) {
    rulesText += std::string(rule) + "\n";
    rules.push_back(rule);
  }
  const std::string rulesPath = dir.Put("rules.yar", rulesText);
  const YaraRuleSetKey key = LoadForTest({{"oracle", SignatureArtifactOf("1", rules)}});
  size_t matched = 0;
  for (uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    const std::string buffer = OracleBuffer(seed);
    const std::string dataPath = dir.Put("data.bin", buffer);
    YaraMatches matches;
    ASSERT_EQ(YaraLib::Scan(buffer.data(), buffer.size(), "", key, 10000, false, false, matches),
              StatusCode::Success);
    for (const auto& match : matches) {
      for (const auto& piece : match->matches) {
        EXPECT_EQ(piece->matchData, buffer.substr(piece->fixedOffset, piece->matchData.size()));
      }
    }
    EXPECT_EQ(WrapperReport(matches), OracleReport(rulesPath, dataPath));
    matched += matches.size();
  }
  EXPECT_GT(matched, 40u) << "the buffers must exercise the rules";
}

}  // namespace

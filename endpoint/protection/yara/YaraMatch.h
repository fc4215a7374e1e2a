#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One match of one string of a rule.
struct YaraStringMatch {
  // At most 512 of the matched bytes.
  std::string matchData;
  int32_t matchLength = 0;
  // Offset in the scanned buffer.
  uint64_t fixedOffset = 0;
  // With its leading $.
  std::string variableName;
};

// One matched rule, as a scan or the result cache reports it.
struct YaraMatch {
  std::string scanId;
  std::string ruleName;
  // "beta" when the rule has that tag, else its last tag.
  std::string tag;
  // The version of the artifact the rule came from.
  std::string yaraVersion;
  // The rule's namespace: the rule-set name the artifact was loaded under.
  std::string ruleSetIdentifier;
  std::string ruleFingerprint;
  std::string ruleId;
  std::string threatName;
  uint64_t severity = 0;
  std::vector<std::shared_ptr<YaraStringMatch>> matches;
};

using YaraMatches = std::vector<std::shared_ptr<YaraMatch>>;

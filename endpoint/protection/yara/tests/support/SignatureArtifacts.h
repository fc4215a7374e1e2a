#pragma once

#include <optional>
#include <string>
#include <vector>

#include "YaraLib.h"

// One element of an artifact's "yara_rules"; an absent member is left out of the JSON.
struct ArtifactRule {
  std::optional<std::vector<std::string>> scan = std::vector<std::string>{"memory", "file"};
  std::optional<std::vector<std::string>> arch = std::vector<std::string>{"x86"};
  std::optional<std::string> data;
};

// A malware-signature artifact's JSON text; no version when version is absent.
std::string SignatureArtifactJson(const std::optional<std::string>& version,
                                  const std::vector<ArtifactRule>& rules);
// The same with every rule text taken for both contexts on x86.
std::string SignatureArtifactOf(const std::string& version, const std::vector<std::string>& rules);

// A fresh process-wide instance for the life of the object, libyara initialised; the one
// before comes back afterwards.
class ScopedYaraInstance {
 public:
  ScopedYaraInstance();
  ~ScopedYaraInstance();
  ScopedYaraInstance(const ScopedYaraInstance&) = delete;
  ScopedYaraInstance& operator=(const ScopedYaraInstance&) = delete;
  YaraLib& Lib() { return lib_; }

 private:
  YaraLib lib_;
  YaraLib* previous_ = nullptr;
};

// Loads the artifacts (name, JSON) for the context, expecting success.
YaraRuleSetKey LoadForTest(const std::vector<std::pair<std::string, std::string>>& artifacts,
                           const std::string& context = "memory");
// The rule names of the matches, in their order.
std::vector<std::string> RuleNames(const YaraMatches& matches);

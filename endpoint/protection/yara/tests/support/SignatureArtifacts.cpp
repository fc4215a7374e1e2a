#include "SignatureArtifacts.h"

#include <gtest/gtest.h>

#include "Value.h"

std::string SignatureArtifactJson(const std::optional<std::string>& version,
                                  const std::vector<ArtifactRule>& rules) {
  Value::Map document;
  if (version) document.SetString("version", *version);
  document.AddVector("yara_rules");
  for (const ArtifactRule& rule : rules) {
    Value::Map element;
    if (rule.scan) element.SetStringVector("scan_context", *rule.scan);
    if (rule.arch) element.SetStringVector("arch_context", *rule.arch);
    if (rule.data) element.SetString("yara_rule_data", *rule.data);
    document.AppendMap("yara_rules", element);
  }
  return document.ToJson();
}

std::string SignatureArtifactOf(const std::string& version, const std::vector<std::string>& rules) {
  std::vector<ArtifactRule> elements;
  for (const std::string& text : rules) {
    ArtifactRule rule;
    rule.data = text;
    elements.push_back(rule);
  }
  return SignatureArtifactJson(version, elements);
}

ScopedYaraInstance::ScopedYaraInstance() {
  EXPECT_EQ(YaraLib::Initialize(), StatusCode::Success);
  previous_ = YaraLib::ReplaceForTest(&lib_);
}

ScopedYaraInstance::~ScopedYaraInstance() { YaraLib::ReplaceForTest(previous_); }

YaraRuleSetKey LoadForTest(const std::vector<std::pair<std::string, std::string>>& artifacts,
                           const std::string& context) {
  std::vector<SignatureArtifact> inputs;
  for (const auto& [name, json] : artifacts) inputs.push_back({json, name});
  YaraRuleSetKey key;
  std::string message;
  EXPECT_EQ(YaraLib::LoadRules(inputs, context, key, message), StatusCode::Success) << message;
  return key;
}

std::vector<std::string> RuleNames(const YaraMatches& matches) {
  std::vector<std::string> names;
  for (const auto& match : matches) names.push_back(match->ruleName);
  return names;
}

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "YaraLib.h"
#include "support/SignatureArtifacts.h"

namespace {

std::string MarkerRule(const std::string& name) {
  return "rule " + name + " { strings: $m = \"MARK_" + name + "\" condition: $m }";
}

// Every marker the load tests use, so that each taken rule shows in one scan.
const std::string kLoadBuffer = "MARK_a MARK_b MARK_c MARK_d MARK_e MARK_f";

std::vector<std::string> ScanLoaded(const YaraRuleSetKey& key) {
  YaraMatches matches;
  EXPECT_EQ(YaraLib::Scan(kLoadBuffer.data(), kLoadBuffer.size(), "", key, 0, false, false,
                          matches),
            StatusCode::Success);
  std::vector<std::string> names = RuleNames(matches);
  std::sort(names.begin(), names.end());
  return names;
}

ArtifactRule RuleIn(std::optional<std::vector<std::string>> scan,
                    std::optional<std::vector<std::string>> arch, const char* name) {
  ArtifactRule rule;
  rule.scan = std::move(scan);
  rule.arch = std::move(arch);
  if (name != nullptr) rule.data = MarkerRule(name);
  return rule;
}

using Texts = std::vector<std::string>;

TEST(YaraLoadTest, ArtifactsLoadTheRulesOfTheirContextOrFailWithTheirMessage) {
  ScopedYaraInstance instance;
  const ScratchDir dir;
  const std::string included = dir.Put("included.yar", MarkerRule("e"));
  const struct Case {
    const char* name;
    std::string json;
    const char* context;
    int32_t status;
    const char* message;
    Texts taken;
  } cases[] = {
      {"contexts and architectures",
       SignatureArtifactJson("1", {RuleIn(Texts{"file", "MEMORY"}, Texts{"arm64", "X86"}, "a"),
                                   RuleIn(Texts{"file"}, Texts{"x86"}, "b"),
                                   RuleIn(Texts{"memory"}, Texts{"arm64", "x86_64"}, "c"),
                                   RuleIn(Texts{"memory"}, Texts{}, "d"),
                                   RuleIn(Texts{}, Texts{"x86"}, "e"),
                                   RuleIn(std::nullopt, Texts{"x86"}, "f")}),
       "memory", 0, "", {"a"}},
      {"the other context", SignatureArtifactJson("1", {RuleIn(Texts{"file"}, Texts{"x86"}, "b"),
                                                        RuleIn(Texts{"memory"}, Texts{"x86"}, "c")}),
       "file", 0, "", {"b"}},
      {"no yara_rules", R"({"version":"1"})", "memory", 0, "", {}},
      {"a skipped rule needs no data",
       SignatureArtifactJson("1", {RuleIn(Texts{"memory"}, Texts{"arm64"}, nullptr),
                                   RuleIn(Texts{"memory"}, Texts{"x86"}, "c")}),
       "memory", 0, "", {"c"}},
      {"a taken rule without data",
       SignatureArtifactJson("1", {RuleIn(Texts{"memory"}, Texts{"x86"}, nullptr)}), "memory",
       StatusCode::InvalidInput, "Malware signature artifact is corrupt", {}},
      {"an element that is not an object", R"({"version":"1","yara_rules":[7]})", "memory",
       StatusCode::InvalidInput, "Malware signature artifact is corrupt", {}},
      {"not JSON", "rule a { condition: true }", "memory", StatusCode::InvalidInput,
       "Invalid malware signatures format", {}},
      {"no version", SignatureArtifactOf("", {MarkerRule("a")}), "memory",
       StatusCode::InvalidInput, "Failed to load malware signatures", {}},
      {"version missing", SignatureArtifactJson(std::nullopt, {}), "memory",
       StatusCode::InvalidInput, "Failed to load malware signatures", {}},
      {"a compile error", SignatureArtifactOf("2", {"rule broken { condition: $nothing }"}),
       "memory", StatusCode::InvalidInput, "Failed to load malware signatures", {}},
      {"include is refused", SignatureArtifactOf("2", {"include \"" + included + "\"\n" + MarkerRule("a")}),
       "memory", StatusCode::InvalidInput, "Failed to load malware signatures", {}},
  };
  // Each failure must leave this set in place.
  const YaraRuleSetKey previous =
      LoadForTest({{"memoryscan-production", SignatureArtifactOf("0", {MarkerRule("f")})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    YaraRuleSetKey key{"untouched", "untouched"};
    std::string message;
    const std::string json = c.json;
    EXPECT_EQ(YaraLib::LoadRules({{json, "memoryscan-production"}}, c.context, key, message).value,
              c.status);
    EXPECT_EQ(message, c.message);
    if (c.status == StatusCode::Success) {
      EXPECT_EQ(key.identifier, "memoryscan-production");
      EXPECT_EQ(ScanLoaded(key), c.taken);
      // Put the reference set back for the failures that follow.
      EXPECT_EQ(LoadForTest({{"memoryscan-production", SignatureArtifactOf("0", {MarkerRule("f")})}}),
                previous);
    } else {
      EXPECT_EQ(key, (YaraRuleSetKey{"untouched", "untouched"}));
      EXPECT_EQ(ScanLoaded(previous), Texts{"f"}) << "the registered set stays";
    }
  }
}

TEST(YaraLoadTest, CompilerMessagesAndLoadFailuresAreLogged) {
  ScopedYaraInstance instance;
  LogCapture logs;
  std::string message;
  YaraRuleSetKey key;
  const std::string broken = SignatureArtifactOf("1", {"rule broken { condition: $nothing }"});
  EXPECT_EQ(YaraLib::LoadRules({{broken, "n"}}, "memory", key, message), StatusCode::InvalidInput);
  EXPECT_EQ(logs.Count("Yara rule (broken) compile error: "), 1u);
  EXPECT_EQ(logs.Count("Failed to load yara signatures"), 1u);
  const std::string corrupt = R"({"version":"1","yara_rules":[{"scan_context":["memory"]}, 3]})";
  EXPECT_EQ(YaraLib::LoadRules({{corrupt, "n"}}, "memory", key, message), StatusCode::InvalidInput);
  EXPECT_EQ(logs.Count("Failed to load yara rule 1"), 1u);
  const std::string empty = R"({"version":"1","yara_rules":[{"scan_context":["memory"],"arch_context":["x86"]}]})";
  EXPECT_EQ(YaraLib::LoadRules({{empty, "n"}}, "memory", key, message), StatusCode::InvalidInput);
  EXPECT_EQ(logs.Count("Rule 0 has not content"), 1u);
}

TEST(YaraLoadTest, KeysSortTheNamesAndKeepTheVersions) {
  const struct {
    std::vector<YaraRuleRecord> records;
    YaraRuleSetKey key;
  } cases[] = {
      {{{"", "filescore-production", "12"}, {"", "filescore-diagnostic", "3"}},
       {"filescore-diagnostic|filescore-production", "filescore-diagnostic:3|filescore-production:12"}},
      {{{"", "ab", "1"}, {"", "a", "2"}, {"", "b", "3"}}, {"a|ab|b", "a:2|ab:1|b:3"}},
      {{{"", "only", "v"}}, {"only", "only:v"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(YaraLib::MakeRuleSetKey(c.records), c.key) << c.key.identifier;
  }
}

TEST(YaraLoadTest, OneLoadOfTwoArtifactsIsOneSetUnderTheSortedKey) {
  ScopedYaraInstance instance;
  const std::string production = SignatureArtifactOf("12", {MarkerRule("a")});
  const std::string diagnostic = SignatureArtifactOf("3", {MarkerRule("b")});
  YaraRuleSetKey key;
  std::string message;
  ASSERT_EQ(YaraLib::LoadRules({{production, "filescore-production"}, {diagnostic, "filescore-diagnostic"}},
                               "file", key, message),
            StatusCode::Success);
  EXPECT_EQ(key, (YaraRuleSetKey{"filescore-diagnostic|filescore-production",
                                 "filescore-diagnostic:3|filescore-production:12"}));
  const std::shared_ptr<const YaraRuleSet> set = instance.Lib().Find(key.identifier);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->version, key.version);
  EXPECT_EQ(set->artifacts, (std::vector<std::pair<std::string, std::string>>{
                                {"filescore-production", "12"}, {"filescore-diagnostic", "3"}}))
      << "the set keeps the load order";
  EXPECT_EQ(ScanLoaded(key), (Texts{"a", "b"}));
  EXPECT_EQ(YaraLib::LoadRules({}, "file", key, message), StatusCode::InvalidInput);
  EXPECT_EQ(message, "Failed to load malware signatures");
}

TEST(YaraLoadTest, UnloadingTheLastSetClearsTheFlagAndScansFailWithoutRules) {
  ScopedYaraInstance instance;
  const YaraRuleSetKey first = LoadForTest({{"one", SignatureArtifactOf("1", {MarkerRule("a")})}});
  const YaraRuleSetKey second = LoadForTest({{"two", SignatureArtifactOf("1", {MarkerRule("b")})}});
  const struct {
    const char* unload;
    bool loaded;
    int32_t scanFirst;
  } steps[] = {
      {"", true, 0},        {"absent", true, 0},
      {"two", true, 0},     {"two", true, 0},
      {"one", false, StatusCode::InvalidState},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.unload);
    YaraLib::UnloadRules(step.unload);
    EXPECT_EQ(instance.Lib().RulesLoaded(), step.loaded);
    YaraMatches matches;
    EXPECT_EQ(YaraLib::Scan(kLoadBuffer.data(), kLoadBuffer.size(), "", first, 0, false, false,
                            matches).value,
              step.scanFirst);
  }
  YaraMatches matches;
  EXPECT_EQ(YaraLib::Scan(kLoadBuffer.data(), kLoadBuffer.size(), "", second, 0, false, false,
                          matches),
            StatusCode::InvalidState);
  const YaraRuleSetKey again = LoadForTest({{"two", SignatureArtifactOf("1", {MarkerRule("b")})}});
  EXPECT_EQ(YaraLib::Scan(kLoadBuffer.data(), kLoadBuffer.size(), "", first, 0, false, false,
                          matches),
            StatusCode::NotFound);
  EXPECT_TRUE(instance.Lib().RulesLoaded());
}

TEST(YaraLoadTest, ALoadUnderTheSameNamesReplacesTheSetEvenForAnotherContext) {
  ScopedYaraInstance instance;
  const YaraRuleSetKey memory =
      LoadForTest({{"n", SignatureArtifactJson("1", {RuleIn(Texts{"memory"}, Texts{"x86"}, "a")})}});
  EXPECT_EQ(ScanLoaded(memory), Texts{"a"});
  const YaraRuleSetKey file = LoadForTest(
      {{"n", SignatureArtifactJson("2", {RuleIn(Texts{"memory"}, Texts{"x86"}, "a"),
                                         RuleIn(Texts{"file"}, Texts{"x86"}, "b")})}},
      "file");
  EXPECT_EQ(file, (YaraRuleSetKey{"n", "n:2"}));
  EXPECT_EQ(ScanLoaded(file), Texts{"b"});
  YaraMatches matches;
  ASSERT_EQ(YaraLib::Scan(kLoadBuffer.data(), kLoadBuffer.size(), "", memory, 0, false, false,
                          matches),
            StatusCode::Success);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0]->yaraVersion, "2") << "the identifier names the replacing set";
}

TEST(YaraLoadTest, WithoutAnInstanceLoadsFailAndUnloadsDoNothing) {
  ASSERT_EQ(YaraLib::Initialize(), StatusCode::Success);
  YaraLib* previous = YaraLib::ReplaceForTest(nullptr);
  YaraRuleSetKey key{"kept", "kept"};
  std::string message;
  const std::string json = SignatureArtifactOf("1", {MarkerRule("a")});
  EXPECT_EQ(YaraLib::LoadRules({{json, "n"}}, "memory", key, message), StatusCode::UnexpectedFailure);
  EXPECT_EQ(key.identifier, "kept");
  EXPECT_EQ(message, "");
  YaraLib::UnloadRules("n");
  YaraMatches matches;
  EXPECT_EQ(YaraLib::Scan(json.data(), json.size(), "", key, 0, false, false, matches),
            StatusCode::InvalidState);
  YaraLib::ReplaceForTest(previous);
  EXPECT_EQ(&YaraLib::Create(), &YaraLib::Create());
}

}  // namespace

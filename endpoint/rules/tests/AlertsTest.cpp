#include "Alerts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AlertDetails.h"
#include "Cron.h"
#include "DelayedEnrichment.h"
#include "ParsedPolicy.h"
#include "PolicyAlerts.h"
#include "PolicyResponse.h"
#include "ProcessCache.h"
#include "Value.h"
#include "YaraLib.h"
#include "support/RecordingOutput.h"
#include "support/SignatureArtifacts.h"

namespace {

const char* const kAlertsProduction = "production-malware-signature-v1-linux";
const char* const kAlertsDiagnostic = "diagnostic-malware-signature-v1-linux";
const std::string kProductionRule = "rule prod_rule { strings: $p = \"PROD\" condition: $p }";
const std::string kDiagnosticRule = "rule diag_rule { strings: $d = \"DIAG\" condition: $d }";

enum ArtifactKind { Absent, Compiles, Broken };

ArtifactContents Artifacts(ArtifactKind production, ArtifactKind diagnostic) {
  ArtifactContents set;
  const std::string broken = SignatureArtifactOf("9", {"rule broken { condition: $none }"});
  if (production != Absent) {
    set.emplace(kAlertsProduction, Buffer(production == Compiles
                                              ? SignatureArtifactOf("P1", {kProductionRule})
                                              : broken));
  }
  if (diagnostic != Absent) {
    set.emplace(kAlertsDiagnostic, Buffer(diagnostic == Compiles
                                              ? SignatureArtifactOf("D1", {kDiagnosticRule})
                                              : broken));
  }
  return set;
}

AlertsConfig AlertsConfigOf(bool production, bool diagnostic) {
  AlertsConfig config;
  config.production.enabled = production;
  config.diagnostic.enabled = diagnostic;
  config.md5 = production;
  return config;
}

class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override { Publish(AlertsConfigOf(false, false), Artifacts(Absent, Absent)); }
  void TearDown() override {
    MemoryScanRuleState& state = MemoryScanRuleState::Global();
    WriteLocked locked(state.lock);
    state.productionEnabled = state.diagnosticEnabled = false;
    state.md5.store(false);
    state.combined = state.production = state.diagnostic = YaraRuleSetKey{};
  }
  StatusCode Publish(const AlertsConfig& config, const ArtifactContents& artifacts) {
    response_ = Value::Map();
    return Alerts::OnConfiguration(&config, artifacts, response_);
  }
  std::string Action() {
    std::string message;
    size_t count = 0;
    response_.GetVectorSize("actions", count);
    for (size_t i = 0; i < count; ++i) {
      Value::Map entry;
      std::string name;
      response_.GetMapFromArray("actions", i, entry);
      if (entry.GetString("name", name) == 0 && name == "configure_yara_rule_loading") {
        entry.GetString("message", message);
      }
    }
    return PolicyResponse::GetActionStatus(response_, PolicyAction::ConfigureYaraRuleLoading) +
           ": " + message;
  }
  // The rules the published combined set finds in a buffer holding both markers.
  static std::vector<std::string> CombinedFinds() {
    YaraRuleSetKey combined;
    {
      MemoryScanRuleState& state = MemoryScanRuleState::Global();
      ReadLocked locked(state.lock);
      combined = state.combined;
    }
    const std::string buffer = "PROD DIAG";
    YaraMatches matches;
    if (YaraLib::Scan(buffer.data(), buffer.size(), "", combined, 0, true, false, matches) !=
        StatusCode::Success) {
      return {};
    }
    std::vector<std::string> names = RuleNames(matches);
    std::sort(names.begin(), names.end());
    return names;
  }

  ScopedYaraInstance yara_;
  Value::Map response_;
};

using Names = std::vector<std::string>;
const char* const kBoth = "memoryscan-diagnostic|memoryscan-production";

TEST_F(AlertsTest, LoadTable) {
  const struct Case {
    const char* name;
    AlertsConfig config;
    ArtifactContents artifacts;
    int32_t status;
    const char* action;
    YaraRuleSetKey combined;  // published afterwards
    Names registered;
    Names finds;
  } cases[] = {
      {"both off", AlertsConfigOf(false, false), Artifacts(Compiles, Compiles), 0,
       "success: No enabled features require memory scanning rules", {}, {}, {}},
      {"both on", AlertsConfigOf(true, true), Artifacts(Compiles, Compiles), 0,
       "success: Successfully loaded memory scan rules",
       {kBoth, "memoryscan-diagnostic:D1|memoryscan-production:P1"},
       {"memoryscan-diagnostic", kBoth, "memoryscan-production"}, {"diag_rule", "prod_rule"}},
      {"production artifact missing keeps the previous sets", AlertsConfigOf(true, true),
       Artifacts(Absent, Compiles), StatusCode::NotFound,
       "failure: Production malware signatures not found; missing or invalid malware artifacts. "
       "Production malware signatures not found; missing or invalid malware artifacts",
       {kBoth, "memoryscan-diagnostic:D1|memoryscan-production:P1"},
       {"memoryscan-diagnostic", kBoth, "memoryscan-production"}, {"diag_rule", "prod_rule"}},
      {"a failed reload keeps the previous sets", AlertsConfigOf(true, true),
       Artifacts(Compiles, Broken), StatusCode::InvalidInput,
       "failure: Failed to load malware signatures; missing or invalid malware artifacts. "
       "Failed to load malware signatures; missing or invalid malware artifacts",
       {kBoth, "memoryscan-diagnostic:D1|memoryscan-production:P1"},
       {"memoryscan-diagnostic", kBoth, "memoryscan-production"}, {"diag_rule", "prod_rule"}},
      {"diagnostic artifact missing is left to the combined load; the sets it replaces go",
       AlertsConfigOf(true, true), Artifacts(Compiles, Absent), 0,
       "success: Successfully loaded memory scan rules",
       {"memoryscan-production", "memoryscan-production:P1"}, {"memoryscan-production"},
       {"prod_rule"}},
      {"both off again unloads everything", AlertsConfigOf(false, false), Artifacts(Absent, Absent),
       0, "success: No enabled features require memory scanning rules", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Publish(c.config, c.artifacts).value, c.status);
    EXPECT_EQ(Action(), c.action);
    {
      MemoryScanRuleState& state = MemoryScanRuleState::Global();
      ReadLocked locked(state.lock);
      EXPECT_EQ(state.combined, c.combined);
    }
    EXPECT_EQ(yara_.Lib().Identifiers(), c.registered);
    EXPECT_EQ(CombinedFinds(), c.finds);
  }
  EXPECT_EQ(Alerts::OnConfiguration(nullptr, {}, response_), StatusCode::InvalidParameter);
}

TEST_F(AlertsTest, ASetThatFailsWithoutAPublishedOneIsNotKept) {
  EXPECT_EQ(Publish(AlertsConfigOf(true, true), Artifacts(Broken, Compiles)),
            StatusCode::InvalidInput);
  EXPECT_EQ(yara_.Lib().Identifiers(), Names{})
      << "the diagnostic set loaded alone is dropped with the failed configuration";
}

TEST_F(AlertsTest, AnEmptyScanContextIsRefused) {
  AlertsConfig config = AlertsConfigOf(true, false);
  config.production.scanContext.clear();
  EXPECT_EQ(Publish(config, Artifacts(Compiles, Compiles)), StatusCode::InvalidParameter);
  EXPECT_EQ(yara_.Lib().Identifiers(), Names{});
  EXPECT_EQ(Action(), "failure: ; missing or invalid malware artifacts")
      << "the diagnostic kind is off and reports success, which the failure outranks";
}

TEST_F(AlertsTest, TheValidatorTestLoadsProductionSignaturesAndUnloadsThem) {
  EXPECT_EQ(Alerts::ValidateGlobalArtifacts(Artifacts(Absent, Absent)), StatusCode::Success)
      << "accepted while production scanning is off";
  ASSERT_EQ(Publish(AlertsConfigOf(true, false), Artifacts(Compiles, Absent)), StatusCode::Success);
  const struct {
    ArtifactKind production;
    int32_t status;
  } candidates[] = {{Absent, StatusCode::NotFound},
                    {Broken, StatusCode::InvalidInput},
                    {Compiles, StatusCode::Success}};
  for (const auto& candidate : candidates) {
    EXPECT_EQ(Alerts::ValidateGlobalArtifacts(Artifacts(candidate.production, Compiles)).value,
              candidate.status);
    EXPECT_EQ(yara_.Lib().Identifiers(), Names{"memoryscan-production"})
        << "nothing of the test load stays";
  }
  MemoryScanRuleState& state = MemoryScanRuleState::Global();
  ReadLocked locked(state.lock);
  EXPECT_EQ(state.production, (YaraRuleSetKey{"memoryscan-production", "memoryscan-production:P1"}))
      << "the published set stays";
}

TEST(AlertsComponent, StartNeedsTheCronAndASecondStartSendsWhatWasPending) {
  ASSERT_EQ(Cron::Get(), nullptr);
  EXPECT_EQ(Alerts::Start(), StatusCode::UnexpectedFailure);

  ProcessCache cache(16, 16);
  AlertDetails::SetProcessCache(&cache);
  InstalledOutput installed;
  ASSERT_EQ(Cron::Create(), StatusCode::Success);
  ASSERT_EQ(Alerts::Start(), StatusCode::Success);
  EXPECT_TRUE(DelayedEnrichment::Global().thread.IsRunning());
  for (int i = 0; i < 2; ++i) {
    auto alert = std::make_shared<Value::Map>();
    alert->SetAtPath("process.pid", true, uint64_t{4000000});
    Alerts::EnrichAndSend(alert);
  }
  EXPECT_TRUE(installed.output->Documents().empty());
  ASSERT_EQ(Alerts::Start(), StatusCode::Success);
  EXPECT_EQ(installed.output->Documents().size(), 2u);
  EXPECT_TRUE(DelayedEnrichment::Global().thread.IsRunning());
  Alerts::Stop();
  EXPECT_FALSE(DelayedEnrichment::Global().thread.IsRunning());
  Cron::Delete();
  AlertDetails::SetProcessCache(nullptr);
}

// The component takes the alerts section as read after memory protection in one application.
TEST(AlertsConfigReader, TakesTheHashSwitchesAndTheMemoryScansOfTheAlertsSection) {
  const struct {
    const char* policy;
    bool md5, sha1, production, diagnostic;
  } cases[] = {
      {"{}", false, false, false, false},
      {R"({"inputs":[{"policy":{"linux":{"advanced":{"alerts":{"hash":{"md5":true}}},)"
       R"("memory_protection":{"mode":"prevent"}}}}]})",
       true, false, true, false},
      {R"({"inputs":[{"policy":{"linux":{"advanced":{"alerts":{"hash":{"sha1":true}}},)"
       R"("memory_protection":{"mode":"detect"}}}}],)"
       R"("diagnostic":{"linux":{"memory_protection":{"memory_scan":"detect"}}}})",
       false, true, true, true},
      {R"({"inputs":[{"policy":{"linux":{"memory_protection":{"mode":"off"}}}}]})", false, false,
       false, false},
  };
  for (const auto& c : cases) {
    Value::Map policy, response;
    ASSERT_EQ(policy.ParseJson(c.policy, false), StatusCode::Success);
    ParsedPolicy parsed;
    ASSERT_EQ(parsed.sections.at("memoryProtection")->Read(policy, response, &parsed, {}),
              StatusCode::Success);
    PolicyAlerts section;
    ASSERT_EQ(section.Read(policy, response, &parsed, {}), StatusCode::Success);
    const AlertsConfig config = AlertsConfig::From(section);
    EXPECT_EQ(config.md5, c.md5) << c.policy;
    EXPECT_EQ(config.sha1, c.sha1) << c.policy;
    EXPECT_EQ(config.production.enabled, c.production) << c.policy;
    EXPECT_EQ(config.diagnostic.enabled, c.diagnostic) << c.policy;
    EXPECT_EQ(config.production.artifactName, "production-malware-signature-v1-linux");
    EXPECT_EQ(config.diagnostic.ruleSetName, "memoryscan-diagnostic");
    EXPECT_EQ(config.production.scanContext, "memory");
    EXPECT_EQ(config.production.policyAction, 22);
  }
}

}  // namespace

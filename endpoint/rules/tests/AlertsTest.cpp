#include "Alerts.h"

#include <gtest/gtest.h>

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

namespace {

// Records every load as "context:name+name" and every unload by name; fails loads of more
// than one source while failCombined is set.
class RecordingLoader : public YaraLoader {
 public:
  StatusCode LoadRules(const Sources& sources, const std::string& context, RuleSetRef& out,
                       std::string& error) override {
    std::string names;
    for (const auto& [artifact, name] : sources) {
      if (!names.empty()) names += '+';
      names += name + "=" + std::string(reinterpret_cast<const char*>(artifact->GetData()),
                                        artifact->GetSize());
    }
    loads.push_back(context + ":" + names);
    if (failCombined && sources.size() > 1) {
      error = "Malware signature artifact is corrupt";
      return StatusCode::InvalidInput;
    }
    out.name = names;
    out.identifier = "id" + std::to_string(loads.size());
    return StatusCode::Success;
  }
  void UnloadRuleSet(const RuleSetRef& ref) override { unloads.push_back(ref.name); }

  std::vector<std::string> loads;
  std::vector<std::string> unloads;
  bool failCombined = false;
};

ArtifactContents Artifacts(bool production, bool diagnostic) {
  ArtifactContents set;
  if (production) set.emplace("production-malware-signature-v1-linux", Buffer(std::string_view("P")));
  if (diagnostic) set.emplace("diagnostic-malware-signature-v1-linux", Buffer(std::string_view("D")));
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
  void SetUp() override {
    YaraLib::SetLoader(loader_);
    Publish(AlertsConfigOf(false, false), Artifacts(false, false));
    loader_->loads.clear();
  }
  void TearDown() override {
    YaraLib::SetLoader(nullptr);
    MemoryScanRuleState& state = MemoryScanRuleState::Global();
    WriteLocked locked(state.lock);
    state.productionEnabled = state.diagnosticEnabled = false;
    state.md5.store(false);
    state.combined = state.production = state.diagnostic = RuleSetRef{};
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

  std::shared_ptr<RecordingLoader> loader_ = std::make_shared<RecordingLoader>();
  Value::Map response_;
};

TEST_F(AlertsTest, LoadTable) {
  const struct Case {
    const char* name;
    AlertsConfig config;
    ArtifactContents artifacts;
    bool failCombined;
    int32_t status;
    std::vector<std::string> loads;
    const char* action;
    const char* combined;  // published combined set afterwards
  } cases[] = {
      {"both off", AlertsConfigOf(false, false), Artifacts(true, true), false, 0, {},
       "success: No enabled features require memory scanning rules", ""},
      {"three loads", AlertsConfigOf(true, true), Artifacts(true, true), false, 0,
       {"memory:memoryscan-production=P", "memory:memoryscan-diagnostic=D",
        "memory:memoryscan-production=P+memoryscan-diagnostic=D"},
       "success: Successfully loaded memory scan rules",
       "memoryscan-production=P+memoryscan-diagnostic=D"},
      {"production artifact missing keeps the previous sets", AlertsConfigOf(true, true),
       Artifacts(false, true), false, StatusCode::NotFound, {},
       "failure: Production malware signatures not found; missing or invalid malware artifacts. "
       "Production malware signatures not found; missing or invalid malware artifacts",
       "memoryscan-production=P+memoryscan-diagnostic=D"},
      {"a failed reload keeps the previous sets", AlertsConfigOf(true, true), Artifacts(true, true), true,
       StatusCode::InvalidInput,
       {"memory:memoryscan-production=P", "memory:memoryscan-diagnostic=D",
        "memory:memoryscan-production=P+memoryscan-diagnostic=D"},
       "failure: Malware signature artifact is corrupt; missing or invalid malware artifacts. "
       "Malware signature artifact is corrupt; missing or invalid malware artifacts",
       "memoryscan-production=P+memoryscan-diagnostic=D"},
      {"diagnostic artifact missing is left to the combined load", AlertsConfigOf(true, true),
       Artifacts(true, false), false, 0,
       {"memory:memoryscan-production=P", "memory:memoryscan-production=P"},
       "success: Successfully loaded memory scan rules", "memoryscan-production=P"},
      {"production only, both off again", AlertsConfigOf(false, false), Artifacts(false, false), false, 0,
       {}, "success: No enabled features require memory scanning rules", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loader_->loads.clear();
    loader_->failCombined = c.failCombined;
    EXPECT_EQ(Publish(c.config, c.artifacts).value, c.status);
    EXPECT_EQ(loader_->loads, c.loads);
    EXPECT_EQ(Action(), c.action);
    MemoryScanRuleState& state = MemoryScanRuleState::Global();
    ReadLocked locked(state.lock);
    EXPECT_EQ(state.combined.name, c.combined);
  }
  EXPECT_EQ(Alerts::OnConfiguration(nullptr, {}, response_), StatusCode::InvalidParameter);
}

TEST_F(AlertsTest, AnEmptyScanContextIsRefused) {
  AlertsConfig config = AlertsConfigOf(true, false);
  config.production.scanContext.clear();
  EXPECT_EQ(Publish(config, Artifacts(true, true)), StatusCode::InvalidParameter);
  EXPECT_TRUE(loader_->loads.empty());
  EXPECT_EQ(Action(), "failure: ; missing or invalid malware artifacts")
      << "the diagnostic kind is off and reports success, which the failure outranks";
}

TEST_F(AlertsTest, TheValidatorTestLoadsProductionSignaturesAndUnloadsThem) {
  EXPECT_EQ(Alerts::ValidateGlobalArtifacts(Artifacts(false, false)), StatusCode::Success)
      << "accepted while production scanning is off";
  ASSERT_EQ(Publish(AlertsConfigOf(true, false), Artifacts(true, false)), StatusCode::Success);
  loader_->loads.clear();
  EXPECT_EQ(Alerts::ValidateGlobalArtifacts(Artifacts(false, true)), StatusCode::NotFound);
  EXPECT_EQ(Alerts::ValidateGlobalArtifacts(Artifacts(true, false)), StatusCode::Success);
  EXPECT_EQ(loader_->loads, (std::vector<std::string>{"memory:memoryscan-test-load=P",
                                                      "memory:memoryscan-test-load=P"}));
  EXPECT_EQ(loader_->unloads, (std::vector<std::string>{"memoryscan-test-load=P",
                                                        "memoryscan-test-load=P"}));
  MemoryScanRuleState& state = MemoryScanRuleState::Global();
  ReadLocked locked(state.lock);
  EXPECT_EQ(state.production.name, "memoryscan-production=P") << "the published set stays";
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

#include <gtest/gtest.h>

#include <string>

#include "Cron.h"
#include "MemoryProtection.h"
#include "Policy.h"
#include "PolicyMemoryProtection.h"
#include "PolicyResponse.h"
#include "PolicyTestSupport.h"
#include "Value.h"

namespace {

using MemoryProtection::ThreatSetting;

TEST(MemoryProtectionStatusTextTest, WordsEachCombination) {
  struct Case {
    ThreatSetting scan, second;
    const char* text;
  };
  const Case cases[] = {
      {{true, true}, {false, false},
       "Successfully enabled memory threat prevention with memory scanning enabled"},
      {{true, false}, {false, false},
       "Successfully enabled memory threat detection with memory scanning enabled"},
      {{false, false}, {true, true},
       "Successfully enabled memory threat prevention with memory scanning disabled"},
      {{false, false}, {true, false},
       "Successfully enabled memory threat detection with memory scanning disabled"},
      {{true, false}, {true, true},
       "Successfully enabled memory threat prevention with memory scanning enabled"},
      // Prevent flags of disabled settings do not matter.
      {{false, true}, {false, true}, "Successfully disabled memory threat protection"},
      {{false, false}, {false, false}, "Successfully disabled memory threat protection"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MemoryProtection::PolicyStatusText(c.scan, c.second), c.text)
        << c.scan.enabled << c.scan.prevent << c.second.enabled << c.second.prevent;
  }
}

TEST(MemoryProtectionConfigureTest, CopiesSettingsAndRewordsOnlySuccessfulItems) {
  MemoryProtectionSettings& settings = MemoryProtection::Settings();
  settings.Reset();
  PolicyMemoryProtection section;
  section.memoryScan = true;
  section.memoryScanPrevent = true;
  section.collectSample = true;
  section.diagnosticMemoryScan = true;
  section.scanOnNetworkEvent = true;
  section.forkScan = false;
  section.sharedDirtyScan = true;
  Value::Map response;
  PolicyResponse::SetActionStatus(response, PolicyAction::ConfigureMemoryThreat, "read",
                                  PolicyResponseStatus::Success);
  PolicyResponse::SetActionStatus(response, PolicyAction::ConfigureDiagnosticMemoryThreat,
                                  "broken", PolicyResponseStatus::Failure);
  ASSERT_EQ(MemoryProtection::Configure(&section, response), StatusCode::Success);
  {
    ScopedLock held(settings.lock);
    EXPECT_TRUE(settings.configured);
    EXPECT_TRUE(settings.productionScan);
    EXPECT_TRUE(settings.productionPrevention);
    EXPECT_TRUE(settings.collectSample);
    EXPECT_TRUE(settings.diagnosticScan);
  }
  EXPECT_TRUE(settings.scanOnNetworkEvent.load());
  EXPECT_FALSE(settings.forkScan.load());
  EXPECT_TRUE(settings.sharedDirtyScan.load());
  EXPECT_EQ(PolicyTestSupport::ActionMessage(response, "configure_memory_threat"),
            "Successfully enabled memory threat prevention with memory scanning enabled");
  EXPECT_EQ(PolicyTestSupport::ActionMessage(response, "configure_diagnostic_memory_threat"), "broken");

  // Without a configuration object the settings stay as they were.
  ASSERT_EQ(MemoryProtection::Configure(nullptr, response), StatusCode::Success);
  {
    ScopedLock held(settings.lock);
    EXPECT_TRUE(settings.productionScan);
  }
  settings.Reset();
}

TEST(MemoryProtectionConfigureTest, AnAppliedPolicyReachesTheComponent) {
  PolicyTestSupport::ResetCore();
  ASSERT_EQ(Cron::Create(), StatusCode::Success);
  ASSERT_EQ(MemoryProtection::Start(), StatusCode::Success);
  Value::Map document;
  ASSERT_EQ(document.ParseJson(
                R"({"revision":"1","hubrik":{"hosts":["hubrik.example"],"agent":{"id":"a"},)"
                R"("host":{"id":"h"}},"output":{"file":{"path":"/nonexistent/out.ndjson"}},)"
                R"("inputs":[{"id":"p","name":"memory","revision":"1","policy":{"linux":)"
                R"({"memory_protection":{"mode":"detect"}}}}]})",
                false),
            StatusCode::Success);
  Value::Map applied;
  PolicyTestSupport::SignAndApply(document, applied);
  MemoryProtection::Stop();
  Policy::Stop();
  EXPECT_EQ(PolicyTestSupport::ActionMessage(applied, "configure_memory_threat"),
            "Successfully enabled memory threat detection with memory scanning enabled");
  EXPECT_EQ(PolicyTestSupport::ActionMessage(applied, "configure_diagnostic_memory_threat"),
            "Successfully disabled memory threat protection");
  MemoryProtectionSettings& settings = MemoryProtection::Settings();
  {
    ScopedLock held(settings.lock);
    EXPECT_TRUE(settings.productionScan);
    EXPECT_FALSE(settings.productionPrevention);
    ASSERT_TRUE(settings.zivededi);
    std::string id;
    settings.zivededi->GetAtPath("policy.applied.id", id);
    EXPECT_EQ(id, "p");
  }
  settings.Reset();
}

TEST(MemoryProtectionValuePathTest, ReadsTextsThroughMapsAndArrays) {
  Value::Map document;
  ASSERT_EQ(document.ParseJson(R"({"a":{"b":[{"c":"zero"},{"c":"one"},{"c":"two"}],)"
                               R"("d[]":"brackets","n":5,"list":["x","y"],"e":{"f]":"odd"}},)"
                               R"("top":"t"})",
                               false),
            StatusCode::Success);
  struct Case {
    const char* path;
    StatusCode status;
    const char* text;
  };
  const Case cases[] = {
      {"a.b[2].c", StatusCode::Success, "two"},
      {"a.b[0].c", StatusCode::Success, "zero"},
      {"top", StatusCode::Success, "t"},
      {"a.list[1]", StatusCode::Success, "y"},
      {"a.d[]", StatusCode::Success, "brackets"},
      {"a.", StatusCode::InvalidParameter, ""},
      {"a.b[01].c", StatusCode::InvalidInput, ""},
      {"a.b[x].c", StatusCode::InvalidInput, ""},
      {"a.b[4294967296].c", StatusCode::Overflow, ""},
      {"[0].c", StatusCode::InvalidParameter, ""},
      {"a.b[0]x.c", StatusCode::InvalidParameter, ""},
      {"a.b[9].c", StatusCode::OutOfRange, ""},
      {"a.missing.c", StatusCode::NotFound, ""},
      {"top.c", StatusCode::InvalidType, ""},
      {"a.missing", StatusCode::NotFound, ""},
  };
  for (const Case& c : cases) {
    std::string out = "unset";
    EXPECT_EQ(MemoryProtection::GetValueAtPath(document, c.path, out), c.status) << c.path;
    EXPECT_EQ(out, c.status == StatusCode::Success ? std::string(c.text) : "unset") << c.path;
  }
  std::string out;
  EXPECT_EQ(MemoryProtection::GetValueAtPath(document, nullptr, out), StatusCode::InvalidParameter);
}

}  // namespace

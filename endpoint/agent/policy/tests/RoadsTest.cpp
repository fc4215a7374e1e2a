#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ParsedPolicy.h"
#include "PolicyCoreFixture.h"
#include "PolicyResponse.h"
#include "StringLib.h"
#include "support/LogCapture.h"

namespace {

std::atomic<int> gRoadCalls{0};
std::atomic<int32_t> gNested{1};
std::atomic<int32_t> gFailWith{0};
std::atomic<bool> gWarn{false};

StatusCode CountRoad(const std::shared_ptr<const PolicySection>&, const ArtifactMap&,
                 Value::Map& response) {
  ++gRoadCalls;
  if (gWarn) {
    PolicyResponse::SetActionStatus(response, PolicyAction::ConfigureOutput, "a warning",
                                    PolicyResponseStatus::Warning);
  }
  return gFailWith.load();
}

StatusCode AskForAnotherApplication(const std::shared_ptr<const PolicySection>&,
                                    const ArtifactMap&, Value::Map&) {
  ++gRoadCalls;
  Value::Map scratch;
  gNested = PolicyConfig::ReapplyCurrentPolicy(scratch, false);
  return StatusCode::Success;
}

class RoadsTest : public PolicyCoreTest {
 protected:
  void SetUp() override {
    PolicyCoreTest::SetUp();
    gRoadCalls = 0;
    gNested = 1;
    gFailWith = 0;
    gWarn = false;
  }
  void UseVerificationKey(const std::string& der) {
    PolicyHooks current = PolicyConfig::GetHooks();
    current.verificationKey = [der] { return der; };
    PolicyConfig::SetHooks(current);
  }
  // Stores the document as it stands and applies it.
  StatusCode ApplyStored(const Value::Map& document) {
    stored.CopyFrom(document);
    PolicyHooks withStore = PolicyConfig::GetHooks();
    withStore.loadStoredConfig = [this](Value::Map& out) { return out.CopyFrom(stored); };
    PolicyConfig::SetHooks(withStore);
    return PolicyConfig::ApplyConfigFromVault(nullptr);
  }
};

// A stored copy that is unsigned, blanked or mis-signed is refused before anything changes:
// the policy in force stays, and nothing is sent.
TEST_F(RoadsTest, RefusedStoredCopiesLeaveThePolicyInForce) {
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &CountRoad), StatusCode::Success);
  PolicyTestSupport::FillEmptySlots();
  ApplySigned(Minimal());
  const size_t sentBefore = SentCount();
  const int callsBefore = gRoadCalls;

  Value::Map signedCopy = Minimal();
  ASSERT_EQ(PolicyTestSupport::Sign(signedCopy), StatusCode::Success);
  struct Case {
    const char* what;
    std::function<void(Value::Map&)> change;
    const char* line;
  };
  const Case cases[] = {
      {"no signed part", [](Value::Map& d) { d.RemoveAtPath("inputs[0].signed"); },
       "Not applying unsigned policy from disk, policy: "},
      {"blank signature",
       [](Value::Map& d) { d.SetAtPath("inputs[0].signed.signature", false, ""); },
       "Not applying unsigned policy from disk, policy: "},
      {"signed data without a key",
       [](Value::Map& d) { d.SetAtPath("inputs[0].signed.data", false, "e30="); },
       "Not applying unsigned policy from disk, policy: "},
      {"signed data naming no public key",
       [](Value::Map& d) { d.SetAtPath("inputs[0].signed.data", false, "eyJzaWduaW5nX2tleSI6ImJtOTBJR0VnYTJWNSJ9"); },
       "Not applying unsigned policy from disk, policy: "},
      {"signature of other data",
       [](Value::Map& d) {
         Value::Map data;
         std::string key;
         StringLib::Base64EncodeTo(PolicyTestSupport::PublicKeyDer(), key);
         data.SetString("signing_key", key);
         data.SetString("revision", "forged");
         const std::string text = data.ToJson();
         std::string encoded;
         StringLib::Base64Encode(text.data(), text.size(), encoded);
         d.SetAtPath("inputs[0].signed.data", false, std::string_view(encoded));
       },
       "Not applying unsigned policy from disk, policy: "},
      {"unenrolled",
       [](Value::Map& d) {
         d.RemoveAtPath("inputs[0].signed");
         d.SetString("state", "unenrolled");
       },
       "Not applying policy from disk because Zivededi is unenrolled"},
      {"upgrading",
       [](Value::Map& d) {
         d.RemoveAtPath("inputs[0].signed");
         d.SetString("state", "upgrading");
       },
       "Not applying policy from disk because Zivededi was prepared for upgrade"},
      {"all-zero agent",
       [](Value::Map& d) {
         d.RemoveAtPath("inputs[0].signed");
         d.SetAtPath("hubrik.agent.id", false, "00000000-0000-0000-0000-000000000000");
       },
       "Not applying initial policy from disk"},
  };
  for (const Case& c : cases) {
    Value::Map document;
    document.CopyFrom(signedCopy);
    document.SetAtPath("output.trovex.password", true, "secret-password");
    c.change(document);
    LogCapture logs({LogInfo});
    EXPECT_EQ(ApplyStored(document), StatusCode::InitialPolicyApplicationFailed) << c.what;
    EXPECT_EQ(logs.Count(c.line), 1u) << c.what;
    EXPECT_EQ(logs.Count("secret-password"), 0u) << c.what;
    EXPECT_EQ(SentCount(), sentBefore) << c.what;
    EXPECT_EQ(gRoadCalls.load(), callsBefore) << c.what;
    EXPECT_EQ(PolicyConfig::GetParsedPolicy().GetId(), "policy-1") << c.what;
  }
  Value::Map again;
  PolicyConfig::ReapplyCurrentPolicy(again, false);
  EXPECT_EQ(gRoadCalls.load(), callsBefore + 1) << "the previous policy is applied again";
}

// Once the channel holds a key, the key a configuration names for itself is not trusted.
TEST_F(RoadsTest, TheChannelsKeyDecidesOnceItIsKnown) {
  PolicyTestSupport::FillEmptySlots();
  Value::Map document = Minimal();
  ASSERT_EQ(PolicyTestSupport::Sign(document), StatusCode::Success);
  EXPECT_TRUE(PolicyConfig::GetSignedInputs(document));
  UseVerificationKey(PolicyTestSupport::OtherPublicKeyDer());
  EXPECT_FALSE(PolicyConfig::GetSignedInputs(document));
  EXPECT_EQ(ApplyStored(document), StatusCode::InitialPolicyApplicationFailed);
  UseVerificationKey(PolicyTestSupport::PublicKeyDer());
  EXPECT_TRUE(PolicyConfig::GetSignedInputs(document));
}

TEST_F(RoadsTest, AStoreThatCannotBeReadReturnsItsStatus) {
  PolicyHooks failing = PolicyConfig::GetHooks();
  failing.loadStoredConfig = [](Value::Map&) { return StatusCode(StatusCode::InvalidFile); };
  PolicyConfig::SetHooks(failing);
  LogCapture logs({LogError});
  EXPECT_EQ(PolicyConfig::ApplyConfigFromVault(nullptr), StatusCode::InvalidFile);
  EXPECT_EQ(logs.Count("Failed to read Zivededi config from vault"), 1u);
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(RoadsTest, AReapplicationBeforeAnyPolicyChangesNothing) {
  Value::Map out;
  EXPECT_EQ(PolicyConfig::ReapplyCurrentPolicy(out, false), StatusCode::InvalidState);
  EXPECT_EQ(PolicyConfig::GetApplicationState(), kPolicyNotApplied);
  EXPECT_EQ(SentCount(), 0u);
}

// The first application of the process fails with the initial code, later ones with the
// applied-with-errors code; each stores and sends its document.
TEST_F(RoadsTest, FailuresAreInitialFirstAndAppliedWithErrorsLater) {
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &CountRoad), StatusCode::Success);
  PolicyTestSupport::FillEmptySlots();
  gFailWith = StatusCode::InvalidValue;
  const uint64_t unit = 42;
  Value::Map document = Minimal();
  ASSERT_EQ(PolicyTestSupport::Sign(document), StatusCode::Success);
  stored.CopyFrom(document);
  PolicyHooks withStore = PolicyConfig::GetHooks();
  withStore.loadStoredConfig = [this](Value::Map& out) { return out.CopyFrom(stored); };
  PolicyConfig::SetHooks(withStore);
  EXPECT_EQ(PolicyConfig::ApplyConfigFromVault(&unit), StatusCode::InitialPolicyApplicationFailed);
  EXPECT_EQ(PolicyConfig::GetUnitReference(), 42u);
  EXPECT_EQ(PolicyConfig::GetApplicationState(), kPolicyFailed);
  EXPECT_EQ(Message(Applied(), "workflow"),
            "Failed to apply a portion of configuration (logging). "
            "Failed to execute all workflows: Invalid value");
  EXPECT_EQ(PolicyConfig::ApplyConfigFromVault(nullptr), StatusCode::PolicyWasAppliedButWithErrors);
  Value::Map out;
  EXPECT_EQ(PolicyConfig::ReapplyCurrentPolicy(out, false),
            StatusCode::PolicyWasAppliedButWithErrors);
  EXPECT_EQ(SentCount(), 3u);

  // Every step succeeds, but a warning keeps the response from success: that fails the
  // application too.
  gFailWith = 0;
  gWarn = true;
  EXPECT_EQ(PolicyConfig::ReapplyCurrentPolicy(out, false),
            StatusCode::PolicyWasAppliedButWithErrors);
  EXPECT_EQ(Message(Applied(), "workflow"), "Successfully executed all workflows");
  EXPECT_EQ(PolicyConfig::GetApplicationState(), kPolicyFailed);
  gWarn = false;
  EXPECT_EQ(PolicyConfig::ReapplyCurrentPolicy(out, false), StatusCode::Success);
  EXPECT_EQ(PolicyConfig::GetApplicationState(), kPolicyApplied);
}

TEST_F(RoadsTest, AReapplicationFromAConfigureStepIsRefusedAtOnce) {
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &AskForAnotherApplication),
            StatusCode::Success);
  PolicyTestSupport::FillEmptySlots();
  ApplySigned(Minimal());
  EXPECT_EQ(gNested.load(), StatusCode::TheMessageIsIgnored);
  EXPECT_EQ(gRoadCalls.load(), 1);
  Value::Map out;
  PolicyConfig::ReapplyCurrentPolicy(out, false);
  EXPECT_EQ(gRoadCalls.load(), 2);
}

std::promise<void>* gEntered = nullptr;
std::shared_future<void>* gRelease = nullptr;

StatusCode Hold(const std::shared_ptr<const PolicySection>&, const ArtifactMap&, Value::Map&) {
  if (gEntered != nullptr) {
    gEntered->set_value();
    gEntered = nullptr;
    gRelease->wait();
  }
  return StatusCode::Success;
}

TEST_F(RoadsTest, ATryWhileAnotherApplicationRunsReturnsWithoutWaiting) {
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &Hold), StatusCode::Success);
  PolicyTestSupport::FillEmptySlots();
  ApplySigned(Minimal());
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  gEntered = &entered;
  gRelease = &released;
  std::thread applying([] {
    Value::Map out;
    PolicyConfig::ReapplyCurrentPolicy(out, false);
  });
  entered.get_future().wait();
  Value::Map out;
  EXPECT_EQ(PolicyConfig::ReapplyCurrentPolicy(out, true), StatusCode::TheMessageIsIgnored);
  release.set_value();
  applying.join();
}

// A change of the pinned manifest forgets the installed manifest's ETag.
TEST_F(RoadsTest, AChangedManifestVersionForgetsTheEtag) {
  PolicyTestSupport::FillEmptySlots();
  ApplySigned(Minimal());
  const int before = artifacts->etagResets;
  Value::Map out;
  PolicyConfig::ReapplyCurrentPolicy(out, false);
  EXPECT_EQ(artifacts->etagResets.load(), before);
  Value::Map pinned = Minimal();
  pinned.SetAtPath("inputs[0].policy.global_manifest_version", true, "2026-12-01");
  LogCapture logs({LogDebug});
  ApplySigned(pinned);
  EXPECT_EQ(artifacts->etagResets.load(), before + 1);
  EXPECT_EQ(logs.Count("Manifest snapshot date is changing from latest to 2026-12-01"), 1u);
}

// Only a lower check interval of a later application wakes the manifest monitor.
TEST_F(RoadsTest, ALowerCheckIntervalWakesTheManifestMonitor) {
  PolicyTestSupport::FillEmptySlots();
  const auto withInterval = [](uint32_t seconds) {
    return Minimal(R"({"advanced":{"artifacts":{"global":{"interval":)" + std::to_string(seconds) +
                   "}}}}");
  };
  struct Step {
    uint32_t interval;
    int wakes;
  };
  // The first application does not wake it even below the default of 3600.
  const Step steps[] = {{600, 0}, {900, 0}, {900, 0}, {300, 1}, {60, 2}};
  for (const Step& step : steps) {
    ApplySigned(withInterval(step.interval));
    EXPECT_EQ(artifacts->monitorWakes.load(), step.wakes) << step.interval;
  }
}

TEST_F(RoadsTest, AFailureUnderAStagedManifestIsNoted) {
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &CountRoad), StatusCode::Success);
  PolicyTestSupport::FillEmptySlots();
  gFailWith = StatusCode::InvalidValue;
  ApplySigned(Minimal());
  EXPECT_FALSE(PolicyConfig::TakePolicyApplicationFailed()) << "a stable manifest";
  artifacts->SetManifestType("staged");
  ApplySigned(Minimal());
  EXPECT_TRUE(PolicyConfig::TakePolicyApplicationFailed());
  EXPECT_FALSE(PolicyConfig::TakePolicyApplicationFailed());
  EXPECT_EQ(artifacts->monitorWakes.load(), 1);
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "InstallPaths.h"
#include "ParsedPolicy.h"
#include "Policy.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "PolicyTestSupport.h"
#include "Value.h"
#include "VaultConfig.h"
#include "support/FakePeer.h"

namespace {

int gConfigured = 0;

StatusCode Configure(const std::shared_ptr<const PolicySection>& section, const ArtifactMap&,
                     Value::Map&) {
  ++gConfigured;
  return section ? StatusCode::Success : StatusCode::UnexpectedFailure;
}

// The vault's files, as the agent channel leaves them, are what a start applies, also after
// a restart of the policy component.
class StoredPolicyTest : public testing::Test {
 protected:
  void SetUp() override {
    InstallLib::SetInstallRoot(root_.Path());
    VaultConfig::Instance().SetStore(nullptr);
    PolicyTestSupport::UseQuickHooks();
    PolicyHooks hooks = PolicyConfig::GetHooks();
    hooks.loadStoredConfig = [](Value::Map& document) {
      return VaultConfig::Instance().LoadEndpointConfig(document);
    };
    PolicyConfig::SetHooks(hooks);
    Restart();
    gConfigured = 0;
  }
  void TearDown() override {
    Policy::Stop();
    PolicyConfig::SetHooks(PolicyHooks());
    VaultConfig::Instance().SetStore(nullptr);
    InstallLib::SetInstallRoot("");
  }
  static void Restart() {
    PolicyTestSupport::ResetCore();
    ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &Configure),
              StatusCode::Success);
    PolicyTestSupport::FillEmptySlots();
  }
  static std::string Signed(const std::string& name) {
    Value::Map document;
    EXPECT_EQ(document.ParseJson(R"({"revision":"2","hubrik":{"agent":{"id":"a"},"host":
        {"id":"h"}},"inputs":[{"id":"p","name":")" + name + R"(","revision":"5"}]})",
                                 false),
              StatusCode::Success);
    EXPECT_EQ(PolicyTestSupport::Sign(document), StatusCode::Success);
    return document.ToJson();
  }
  TempDir root_;
};

TEST_F(StoredPolicyTest, TheSignedStoredConfigurationIsAppliedAgainAfterARestart) {
  ASSERT_EQ(VaultConfig::Instance().WriteConfig(Signed("stored")), StatusCode::Success);
  PolicyConfig::ApplyConfigFromVault(nullptr);
  EXPECT_EQ(gConfigured, 1);
  EXPECT_EQ(PolicyConfig::GetParsedPolicy().GetId(), "p");

  Restart();
  EXPECT_EQ(PolicyConfig::GetParsedPolicy().GetId(), "");
  PolicyConfig::ApplyConfigFromVault(nullptr);
  EXPECT_EQ(gConfigured, 2);
  EXPECT_EQ(PolicyConfig::GetParsedPolicy().GetId(), "p");
}

TEST_F(StoredPolicyTest, TheDefaultConfigurationIsNotApplied) {
  EXPECT_EQ(PolicyConfig::ApplyConfigFromVault(nullptr),
            StatusCode::InitialPolicyApplicationFailed);
  EXPECT_EQ(gConfigured, 0);
  Value::Map out;
  EXPECT_EQ(PolicyConfig::ReapplyCurrentPolicy(out, false), StatusCode::InvalidState);
}

}  // namespace

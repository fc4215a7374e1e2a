#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "AgentCommsHost.h"
#include "AgentGlobals.h"
#include "InstallPaths.h"
#include "StringLib.h"
#include "Value.h"
#include "VaultConfig.h"
#include "support/FakePeer.h"

namespace {

std::string MakePublicKeyDer() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

// A configuration as the channel stores it: signed data kept, the signature blanked.
std::string StoredConfiguration(const std::string& dataJson) {
  std::string data;
  StringLib::Base64EncodeTo(dataJson, data);
  return R"({"hubrik":{"agent":{"id":"agent-7"}},"revision":"5","inputs":[{"policy":{"id":"p2","name":"Default"},)"
         R"("signed":{"data":")" + data + R"(","signature":""}}]})";
}

class AgentCommsHostTest : public testing::Test {
 protected:
  void SetUp() override {
    InstallLib::SetInstallRoot(root_.Path());
    VaultConfig::Instance().SetStore(nullptr);
    // As at start-up: the state folder exists before the vault is written.
    InstallLib::GetStateDirectory();
  }
  void TearDown() override {
    VaultConfig::Instance().SetStore(nullptr);
    InstallLib::SetInstallRoot("");
  }
  TempDir root_;
};

TEST_F(AgentCommsHostTest, TheStoredConfigurationNamesTheNextKey) {
  std::string key = "left over";
  ASSERT_EQ(AgentCommsHost::StoredVerificationKey(key), 0);
  EXPECT_EQ(key, "") << "nothing stored yet";

  const std::string der = MakePublicKeyDer();
  std::string encoded;
  StringLib::Base64EncodeTo(der, encoded);
  ASSERT_EQ(VaultConfig::Instance().WriteConfig(StoredConfiguration(R"({"signing_key":")" + encoded + R"("})")), 0);
  ASSERT_EQ(AgentCommsHost::StoredVerificationKey(key), 0);
  EXPECT_EQ(key, der);

  ASSERT_EQ(VaultConfig::Instance().WriteConfig(StoredConfiguration(R"({"signing_key":"bm90IGEga2V5"})")), 0);
  EXPECT_EQ(AgentCommsHost::StoredVerificationKey(key), StatusCode::InvalidPublicKey);
}

TEST_F(AgentCommsHostTest, StoresInTheVaultAndAppliesWhatIsStored) {
  const auto host = AgentCommsHost::Make();
  Value::Map document;
  EXPECT_EQ(host->LoadStoredConfig(document), StatusCode::NotFound) << "the default configuration is not the agent's";
  EXPECT_EQ(host->AgentId(), "");

  ASSERT_EQ(host->StoreConfig(StoredConfiguration("{}")), 0);
  ASSERT_EQ(host->LoadStoredConfig(document), 0);
  EXPECT_EQ(host->AgentId(), "agent-7");
  ASSERT_EQ(host->ApplyStoredConfig(), 0);
  EXPECT_EQ(host->PolicyState(), 2);
  const AppliedPolicyState applied = AppliedPolicyState::Get();
  EXPECT_EQ(applied.policyId, "p2");
  EXPECT_EQ(applied.policyName, "Default");
  EXPECT_EQ(applied.agentRevision, "5");

  std::vector<AgentComms::DiagnosticFile> files;
  ASSERT_EQ(host->CollectDiagnostics(files, false), 0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].content.find("agent-7"), std::string::npos);
}

}  // namespace

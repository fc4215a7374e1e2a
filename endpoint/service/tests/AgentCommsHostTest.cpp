#include <gtest/gtest.h>

#include <algorithm>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "AgentCommsHost.h"
#include "AgentGlobals.h"
#include "Buffer.h"
#include "DocumentOutput.h"
#include "File.h"
#include "InstallPaths.h"
#include "ParsedPolicy.h"
#include "Policy.h"
#include "PolicyConfig.h"
#include "PolicyConfigState.h"
#include "PolicyTestSupport.h"
#include "SignedInputs.h"
#include "StringLib.h"
#include "Value.h"
#include "VaultConfig.h"
#include "support/FakePeer.h"

namespace {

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

// Whatever the stored data names, only a signature that verifies makes it the next key.
TEST_F(AgentCommsHostTest, TheStoredConfigurationNamesTheNextKeyOnceItsSignatureVerifies) {
  PolicyConfig::SetHooks(PolicyHooks());
  std::string key = "left over";
  InstallLib::GetStoredSignedInputs(key);
  EXPECT_EQ(key, "left over") << "nothing stored yet";

  Value::Map configuration;
  ASSERT_EQ(configuration.ParseJson(R"({"hubrik":{"agent":{"id":"agent-7"}},"inputs":[{}]})", false), 0);
  ASSERT_EQ(PolicyTestSupport::Sign(configuration), 0);
  ASSERT_EQ(VaultConfig::Instance().WriteConfig(configuration.ToJson()), 0);
  InstallLib::GetStoredSignedInputs(key);
  EXPECT_EQ(key, PolicyTestSupport::PublicKeyDer());

  // The same data with a signature nobody made.
  ASSERT_EQ(configuration.SetAtPath("inputs[0].signed.signature", true, std::string_view("c2lnbmF0dXJl")), 0);
  ASSERT_EQ(VaultConfig::Instance().WriteConfig(configuration.ToJson()), 0);
  InstallLib::GetStoredSignedInputs(key);
  EXPECT_EQ(key, "");

  ASSERT_EQ(VaultConfig::Instance().WriteConfig("not json"), 0);
  key = "left over";
  InstallLib::GetStoredSignedInputs(key);
  EXPECT_EQ(key, "left over");
}

class RecordingOutput : public Comms::DocumentOutput {
 public:
  StatusCode Enqueue(Value::Map& document, std::string& id) override {
    documents.push_back(document.ToJson());
    document.Clear();
    id.clear();
    return StatusCode::Success;
  }
  std::vector<std::string> documents;
};

TEST_F(AgentCommsHostTest, DocumentsGoToTheOutputAndTheCallerKeepsItsOwn) {
  const auto host = AgentCommsHost::Make();
  Value::Map document;
  ASSERT_EQ(document.ParseJson(R"({"Zivededi":{"policy":{"applied":{"id":"p2"}}}})", false), 0);
  host->SendDocument(document) /* no output registered: refused and logged */;

  const auto output = std::make_shared<RecordingOutput>();
  Comms::SetDocumentOutput(output);
  host->SendDocument(document);
  Comms::SetDocumentOutput(nullptr);
  ASSERT_EQ(output->documents.size(), 1u);
  EXPECT_EQ(output->documents[0], R"({"Zivededi":{"policy":{"applied":{"id":"p2"}}}})");
  std::string id;
  EXPECT_EQ(document.GetAtPath("Zivededi.policy.applied.id", id), 0) << "the output emptied the caller's document";
  EXPECT_EQ(id, "p2");
}

// The dispatcher hands over the action's whole data; the record takes its parameters.
TEST_F(AgentCommsHostTest, IsolationCommandsAreRecordedForThePolicyCore) {
  const auto host = AgentCommsHost::Make();
  struct Case {
    std::string command, data;
    StatusCode status;
    std::string record;
  };
  const Case cases[] = {
      {"isolate", R"({"command":"isolate","parameters":{"allow_processes":["curl"]}})", StatusCode::Success,
       R"({"linux":{"host_isolation":{"allow_processes":["curl"],"enabled":true}}})"},
      {"release", R"({"command":"release"})", StatusCode::Success,
       R"({"linux":{"host_isolation":{"enabled":false}}})"},
      {"isolated", R"({"command":"isolated"})", StatusCode::ExternalFailure,
       R"({"linux":{"host_isolation":{"enabled":false}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Value::Map data;
    ASSERT_EQ(data.ParseJson(c.data, false), StatusCode::Success);
    EXPECT_EQ(host->RecordIsolation(data, c.command), c.status);
    Buffer text;
    ASSERT_EQ(File::ReadFileRaw(InstallLib::GetStateDirectory() + "actions.json", text, 4096), StatusCode::Success);
    Value::Map written, expected;
    ASSERT_EQ(written.ParseJsonBuffer(text, false), StatusCode::Success);
    ASSERT_EQ(expected.ParseJson(c.record, false), StatusCode::Success);
    EXPECT_EQ(written.ToJson(), expected.ToJson());
  }
}

TEST_F(AgentCommsHostTest, ReloadTriggersReachThePolicyCore) {
  const auto host = AgentCommsHost::Make();
  PolicyConfigState& state = PolicyConfig::State();
  state.agentDisconnect = false;
  state.reapplyRequest = false;
  host->SetAgentDisconnected(true);
  EXPECT_TRUE(state.agentDisconnect.load());
  host->SetAgentDisconnected(false);
  EXPECT_FALSE(state.agentDisconnect.load());
  host->RequestReapply();
  EXPECT_TRUE(state.reapplyRequest.exchange(false));
}

// As the channel stores it: the signed part intact, so the policy core can check it again.
std::string SignedConfiguration() {
  Value::Map document;
  EXPECT_EQ(document.ParseJson(R"({"hubrik":{"hosts":["hubrik.example"],"agent":{"id":"agent-7"},)"
                               R"("host":{"id":"h"}},"revision":"5",)"
                               R"("output":{"file":{"path":"/dev/null"}},)"
                               R"("inputs":[{"id":"p2","name":"Default","revision":"3"}]})",
                               false),
            0);
  EXPECT_EQ(PolicyTestSupport::Sign(document), 0);
  return document.ToJson();
}

class StoredApplicationTest : public AgentCommsHostTest {
 protected:
  void SetUp() override {
    AgentCommsHostTest::SetUp();
    PolicyTestSupport::UseQuickHooks();
    PolicyHooks hooks = PolicyConfig::GetHooks();
    AgentCommsHost::FillPolicyHooks(hooks);
    PolicyConfig::SetHooks(hooks);
    PolicyTestSupport::ResetCore();
    PolicyTestSupport::FillEmptySlots();
    AgentComms::SetVerificationKey("");
    // A configuration comes over a live channel; the application waits for it otherwise.
    AgentComms::Comms().connected = true;
  }
  void TearDown() override {
    Policy::Stop();
    PolicyConfig::SetHooks(PolicyHooks());
    AgentComms::Comms().connected = false;
    AgentComms::SetVerificationKey("");
    AgentCommsHostTest::TearDown();
  }
};

TEST_F(StoredApplicationTest, StoresInTheVaultAndAppliesWhatIsStored) {
  const auto host = AgentCommsHost::Make();
  Value::Map document;
  EXPECT_EQ(host->LoadStoredConfig(document), StatusCode::NotFound) << "the default configuration is not the agent's";
  EXPECT_EQ(host->AgentId(), "");

  ASSERT_EQ(host->StoreConfig(SignedConfiguration()), 0);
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
  const auto config = std::find_if(files.begin(), files.end(), [](const auto& file) {
    return file.name == "norvane-endpoint.yaml";
  });
  ASSERT_NE(config, files.end());
  EXPECT_NE(config->content.find("agent-7"), std::string::npos);
  EXPECT_EQ(config->contentType, "text/plain");
}

// After a restart the channel's key comes from the stored copy, and that key verifies it.
TEST_F(StoredApplicationTest, TheStoredCopyIsAppliedAgainWithTheKeyItNamesAfterARestart) {
  const auto host = AgentCommsHost::Make();
  ASSERT_EQ(host->StoreConfig(SignedConfiguration()), 0);
  ASSERT_EQ(host->ApplyStoredConfig(), 0);

  PolicyTestSupport::ResetCore();
  PolicyTestSupport::FillEmptySlots();
  EXPECT_EQ(PolicyConfig::GetParsedPolicy().GetId(), "");
  std::string key;
  AgentComms::SetVerificationKey("");  // a restarted channel holds no key yet
  InstallLib::GetStoredSignedInputs(key);
  EXPECT_EQ(key, PolicyTestSupport::PublicKeyDer());
  AgentComms::SetVerificationKey(key);
  ASSERT_EQ(PolicyConfig::ApplyConfigFromVault(nullptr), 0);
  EXPECT_EQ(PolicyConfig::GetParsedPolicy().GetId(), "p2");
}

TEST_F(StoredApplicationTest, TheChannelsKeyDecidesOverTheStoredCopy) {
  const auto host = AgentCommsHost::Make();
  ASSERT_EQ(host->StoreConfig(SignedConfiguration()), 0);
  AgentComms::SetVerificationKey(PolicyTestSupport::OtherPublicKeyDer());
  EXPECT_EQ(host->ApplyStoredConfig(), StatusCode::InitialPolicyApplicationFailed);
  EXPECT_EQ(host->PolicyState(), 3);
  EXPECT_EQ(PolicyConfig::GetParsedPolicy().GetId(), "");

  Value::Map blanked;
  ASSERT_EQ(blanked.ParseJson(SignedConfiguration(), false), 0);
  ASSERT_EQ(blanked.SetAtPath("inputs[0].signed.signature", false, ""), 0);
  ASSERT_EQ(host->StoreConfig(blanked.ToJson()), 0);
  AgentComms::SetVerificationKey(PolicyTestSupport::PublicKeyDer());
  EXPECT_EQ(host->ApplyStoredConfig(), StatusCode::InitialPolicyApplicationFailed) << "a blanked copy proves nothing";
  EXPECT_EQ(PolicyConfig::GetParsedPolicy().GetId(), "");
}

}  // namespace

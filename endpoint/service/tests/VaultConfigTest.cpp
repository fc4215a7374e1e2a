#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "EndpointDiagnostics.h"
#include "InstallPaths.h"
#include "ServiceCommsFunctions.h"
#include "Value.h"
#include "VaultConfig.h"
#include "VaultLib.h"
#include "support/FakePeer.h"

namespace {

class VaultConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    InstallLib::SetInstallRoot(root_.Path());
    VaultConfig::Instance().SetStore(nullptr);
  }
  void TearDown() override {
    VaultConfig::Instance().SetStore(nullptr);
    InstallLib::SetInstallRoot("");
  }
  TempDir root_;
};

TEST_F(VaultConfigTest, DefaultConfigurationIsStoredOnFirstRead) {
  std::string text, time;
  ASSERT_EQ(VaultConfig::Instance().ReadConfig(text, time), 0);
  EXPECT_EQ(text, VaultConfig::DefaultConfig());
  EXPECT_EQ(time.back(), 'Z');
  EXPECT_EQ(time[10], 'T');

  Value::Map document;
  ASSERT_EQ(VaultConfig::Instance().LoadEndpointConfig(document), 0);
  std::string name;
  EXPECT_EQ(document.GetAtPath("inputs[0].name", name), 0);
  EXPECT_EQ(name, "initial");
  EXPECT_EQ(document.ToJson(),
            R"({"hubrik":{"agent":{"id":"00000000-0000-0000-0000-000000000000","logging":)"
            R"({"level":"info"}},"host":{"id":"00000000-0000-0000-0000-000000000000"}},)"
            R"("inputs":[{"id":"00000000-0000-0000-0000-000000000000","name":"initial",)"
            R"("revision":0}],"revision":0})");

  // Kept in the state directory, for the owner alone.
  const std::string vault = InstallLib::GetStateDirectory() + "vault";
  struct stat info;
  ASSERT_EQ(::stat(vault.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::shared_ptr<VaultLib> lib;
  ASSERT_EQ(VaultLib::OpenAt(vault, lib), 0);
  std::string keyFile;
  ASSERT_EQ(lib->KeyFilePath("config", keyFile), 0);
  ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::string again, againTime;
  ASSERT_EQ(VaultConfig::Instance().ReadConfig(again, againTime), 0);
  EXPECT_EQ(again, text);
  EXPECT_EQ(againTime, time);
}

TEST_F(VaultConfigTest, WrittenTextIsReadBackAndMustBeJsonToLoad) {
  ASSERT_EQ(VaultConfig::Instance().WriteConfig("not: json"), 0);
  std::string text, time;
  ASSERT_EQ(VaultConfig::Instance().ReadConfig(text, time), 0);
  EXPECT_EQ(text, "not: json");
  Value::Map document;
  EXPECT_NE(VaultConfig::Instance().LoadEndpointConfig(document), 0);

  // A damaged record is a read failure, not a configuration.
  std::shared_ptr<VaultLib> lib;
  ASSERT_EQ(VaultLib::OpenAt(InstallLib::GetStateDirectory() + "vault", lib), 0);
  std::string keyFile;
  ASSERT_EQ(lib->KeyFilePath("config", keyFile), 0);
  ASSERT_EQ(::truncate(keyFile.c_str(), 30), 0);
  EXPECT_EQ(VaultConfig::Instance().ReadConfig(text, time), StatusCode::DecryptionFailed);
}

// On a fresh install a look at the stored text makes no folder; the first write after it still
// has to store, with the folders owner-only.
TEST_F(VaultConfigTest, AWriteAfterALookOnAFreshInstallMakesTheFolders) {
  struct Case {
    const char* name;
    StatusCode (*write)();
    const char* stored;
  };
  const Case cases[] = {
      {"WriteConfig", [] { return VaultConfig::Instance().WriteConfig("{\"revision\":4}"); },
       "{\"revision\":4}"},
      {"ReadConfig",
       [] {
         std::string text, time;
         return VaultConfig::Instance().ReadConfig(text, time);
       },
       VaultConfig::DefaultConfig().c_str()},
  };
  for (const Case& c : cases) {
    const std::string root = root_.Path() + "/" + c.name;
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0) << c.name;
    InstallLib::SetInstallRoot(root);
    VaultConfig::Instance().SetStore(nullptr);
    std::string text, time;
    ASSERT_EQ(VaultConfig::Instance().ReadStoredConfig(text, time), StatusCode::NotFound)
        << c.name;
    ASSERT_EQ(c.write(), 0) << c.name;
    ASSERT_EQ(VaultConfig::Instance().ReadStoredConfig(text, time), 0) << c.name;
    EXPECT_EQ(text, c.stored) << c.name;
    for (const char* folder : {"/state", "/state/vault"}) {
      struct stat info;
      ASSERT_EQ(::stat((root + folder).c_str(), &info), 0) << c.name << folder;
      EXPECT_EQ(info.st_mode & 07777, 0700u) << c.name << folder;
    }
  }
}

TEST(RedactConfigYaml, SecretsAreReplaced) {
  const std::string yaml =
      "output:\n"
      "  password: hunter2\n"
      "  api_key: abc\n"
      "  routekey: visible\n"
      "  hosts:\n"
      "  - https://db:9200\n"
      "  ssl:\n"
      "    certificate_authorities: [pem1, pem2]\n"
      "advanced:\n"
      "  qa:\n"
      "    cred: letmein\n"
      "    credible: yes\n";
  std::string redacted = EndpointDiagnostics::RedactConfigYaml(yaml);
  ASSERT_FALSE(redacted.empty());
  for (const char* secret : {"hunter2", "abc", "pem1", "pem2", "letmein"})
    EXPECT_EQ(redacted.find(secret), std::string::npos) << secret;
  for (const char* kept : {"visible", "https://db:9200", "credible"})
    EXPECT_NE(redacted.find(kept), std::string::npos) << kept;
  EXPECT_NE(redacted.find("<REDACTED>"), std::string::npos);

  // What cannot be parsed gives nothing, never the clear text.
  EXPECT_EQ(EndpointDiagnostics::RedactConfigYaml("a: [unclosed\npassword: hunter2"), "");
}

class FailingStore : public VaultStore {
 public:
  StatusCode HasKey(const std::string&, bool&) override { return StatusCode::IoError; }
  StatusCode ReadKey(const std::string&, std::string&, std::string&) override {
    return StatusCode::IoError;
  }
  StatusCode WriteKey(const std::string&, const std::string&) override {
    return StatusCode::IoError;
  }
};

TEST_F(VaultConfigTest, InspectPrintsTheRedactedConfiguration) {
  ASSERT_EQ(VaultConfig::Instance().WriteConfig(
                R"({"output":{"password":"hunter2","hosts":["h1"]},"revision":3})"),
            0);
  std::string text, time;
  ASSERT_EQ(VaultConfig::Instance().ReadConfig(text, time), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ServiceCommsFunctions::InspectConfig(), 0);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("hunter2"), std::string::npos);
  EXPECT_NE(printed.find("<REDACTED>"), std::string::npos);
  EXPECT_NE(printed.find("h1"), std::string::npos);
  const std::string stamp = "\n\"@timestamp\": " + time + "\n";
  ASSERT_GE(printed.size(), stamp.size());
  EXPECT_EQ(printed.substr(printed.size() - stamp.size()), stamp);

  VaultConfig::Instance().SetStore(std::make_shared<FailingStore>());
  testing::internal::CaptureStdout();
  EXPECT_EQ(ServiceCommsFunctions::InspectConfig(), StatusCode::IoError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failure reading endpoint configuration: I/O error\n");
}

}  // namespace

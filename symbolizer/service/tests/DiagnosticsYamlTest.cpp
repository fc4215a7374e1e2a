#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <yaml-cpp/yaml.h>

#include "ServiceConfig.h"

namespace symbolizer::tvqconfig {
namespace {

std::shared_ptr<Service> Configured(const std::string& yaml) {
  std::string path = "/tmp/diagnostics-yaml-test." + std::to_string(getpid()) + ".yml";
  std::ofstream(path) << yaml;
  auto service = Service::NewService().value();
  agent::flags::FlagSet set("test");
  auto parsed = service->SourceConfigurations(set, {"-c", path}, {});
  unlink(path.c_str());
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  return service;
}

TEST(DiagnosticsYamlTest, SecretsAreMaskedInBothHalves) {
  auto service = Configured(R"(frame-symbolizer:
  verbose: true
  memory_limit: "1 GiB"
  name: "Grüße"
  ssl:
    certificate: /etc/cert.pem
    key: |
      -----BEGIN PRIVATE KEY-----
      MIIB
      -----END PRIVATE KEY-----
    key_passphrase: secret1
output:
  trovex:
    hosts: ["https://db:9200"]
    api_key: secret2
    password: secret3
    username: bob
    service_token: secret4
    headers:
      Authorization: secret5
    proxy_headers:
      Proxy-Authorization: secret6
    ssl:
      key: /etc/key.pem
      key_passphrase: secret7
)");
  std::ostringstream input, output;
  auto err = InputToYAML(input, *service);
  ASSERT_FALSE(err) << err.Message();
  err = OutputToYAML(output, *service);
  ASSERT_FALSE(err) << err.Message();
  for (const std::string& text : {input.str(), output.str()}) {
    for (const char* secret : {"secret1", "secret2", "secret3", "secret4", "secret5", "secret6", "secret7", "MIIB"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
  }
  auto in = YAML::Load(input.str());
  EXPECT_EQ(in["frame-symbolizer"]["verbose"].as<bool>(), true);
  EXPECT_EQ(in["frame-symbolizer"]["memory_limit"].as<std::string>(), "1 GiB");
  EXPECT_NE(input.str().find("Grüße"), std::string::npos) << "non-ASCII text is written as it is";
  EXPECT_EQ(in["frame-symbolizer"]["ssl"]["key"].as<std::string>(), kSecretMask);
  EXPECT_EQ(in["frame-symbolizer"]["ssl"]["certificate"].as<std::string>(), "/etc/cert.pem");

  auto out = YAML::Load(output.str())["output"]["trovex"];
  EXPECT_EQ(out["hosts"][0].as<std::string>(), "https://db:9200");
  EXPECT_EQ(out["username"].as<std::string>(), "bob");
  EXPECT_EQ(out["api_key"].as<std::string>(), kSecretMask);
  EXPECT_EQ(out["headers"]["Authorization"].as<std::string>(), kSecretMask);
  EXPECT_EQ(out["ssl"]["key"].as<std::string>(), "/etc/key.pem") << "a key file's path is no secret";
  EXPECT_EQ(out["ssl"]["key_passphrase"].as<std::string>(), kSecretMask);
}

TEST(DiagnosticsYamlTest, OutputLeavesOutEmptyKeysThatSayNothing) {
  auto service = Configured("frame-symbolizer: {}\noutput:\n  trovex:\n    hosts: [\"db:9200\"]\n");
  std::ostringstream output;
  auto err = OutputToYAML(output, *service);
  ASSERT_FALSE(err) << err.Message();
  auto out = YAML::Load(output.str())["output"]["trovex"];
  std::vector<std::string> keys;
  for (const auto& member : out) keys.push_back(member.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "hosts", "api_key"})) << output.str();
  EXPECT_EQ(out["api_key"].as<std::string>(), "") << "an empty key is not masked";
}

// Both "ssl" sections are dictionaries in the tree; reading them must not fail the half.
TEST(ServiceConfigSslTest, SslSectionsAreRead) {
  auto service = Configured(
      "frame-symbolizer:\n  ssl:\n    enabled: false\noutput:\n  trovex:\n    hosts: [\"db:9200\"]\n"
      "    ssl:\n      verification_mode: none\n      certificate_authorities: [/etc/ca.pem]\n");
  SymbolizerInputConfig input;
  auto err = service->InputTo(input);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(input.TLSPresent);
  EXPECT_EQ(input.TLSEnabled, std::optional<bool>(false));
  auto output = service->GetOutput();
  ASSERT_TRUE(output.ok()) << output.error().Message();
  ASSERT_TRUE(output.value().SSL);
  EXPECT_EQ((*output.value().SSL)["verification_mode"], "none");
  EXPECT_EQ((*output.value().SSL)["certificate_authorities"], nlohmann::json::array({"/etc/ca.pem"}));
}

}  // namespace
}  // namespace symbolizer::tvqconfig

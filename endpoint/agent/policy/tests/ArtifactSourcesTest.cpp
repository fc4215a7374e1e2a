#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "ArtifactSourceConfig.h"
#include "CanonicalizePem.h"
#include "Environment.h"
#include "Hash.h"
#include "HubrikConfig.h"
#include "Log.h"
#include "ParsedPolicy.h"
#include "PolicyConfig.h"
#include "PolicyHooks.h"
#include "ResponseText.h"
#include "Value.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "support/TestPki.h"

namespace {

Value::Map SourcesJson(const std::string& text) {
  Value::Map document;
  EXPECT_EQ(document.ParseJson(text, false), StatusCode::Success) << text;
  return document;
}

// A JSON text with its quotes and line feeds escaped.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

std::string PublicKeyPem(const Issued& issued) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), issued.key.get()), 1);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

const Issued& Ca() {
  static const Issued ca = TestPki::MakeCa("policy test CA");
  return ca;
}

TEST(HubrikConfigTest, HostFormsPathsProtocolsAndCaOverrides) {
  const std::string goodCa = Quoted(Ca().certPem);
  struct Case {
    const char* what;
    std::string hubrik;  // members of "hubrik"
    std::string userCa;  // the user artifact CA override, JSON
    StatusCode result;
    std::vector<std::string> hosts;
    const char* error;  // an error line that must be logged, or ""
  } cases[] = {
      {"host and port, then the same with scheme and slash; path with a slash",
       R"("hosts":["hubrik.example:8220","https://hubrik.example:8220/"],"path":"api/")", "",
       StatusCode::Success,
       {"https://hubrik.example:8220/api", "https://hubrik.example:8220/api"}, ""},
      {"a capital scheme is no scheme", R"("hosts":["HTTPS://hubrik.example"])", "",
       StatusCode::Success, {"https://HTTPS://hubrik.example"}, ""},
      {"an empty element ends the list", R"("hosts":["a.example","","b.example"])", "",
       StatusCode::Success, {"https://a.example"}, ""},
      {"http protocol", R"("hosts":["a.example"],"protocol":"http","path":"/x")", "",
       StatusCode::Success, {"http://a.example/x"}, ""},
      {"no hosts", R"("access_api_key":"k")", "", StatusCode::NoValidHostsProvided, {},
       "Failed to read hubrik.hosts: No valid hosts"},
      {"a CA override that is no PEM", R"("hosts":["a.example"])", R"("not a certificate")",
       StatusCode::InvalidOrMalformedCACertificate, {"https://a.example"},
       "Failed to append CA certificate for Hubrik: "},
      {"a CA made at run time", R"("hosts":["a.example"])", goodCa, StatusCode::Success,
       {"https://a.example"}, ""},
  };
  for (const Case& c : cases) {
    std::string text = R"({"hubrik":{)" + c.hubrik + "}";
    if (!c.userCa.empty()) {
      text += R"(,"inputs":[{"policy":{"linux":{"advanced":{"artifacts":{"user":{"ca_cert":)" +
              c.userCa + "}}}}}}]";
    }
    text += "}";
    const Value::Map policy = SourcesJson(text);
    Value::Map response;
    HubrikConfig config;
    config.hosts = {"left over"};
    LogCapture logs({LogError});
    EXPECT_EQ(HubrikConfig::Read(config, policy, response), c.result) << c.what;
    EXPECT_EQ(config.hosts, c.hosts) << c.what;
    if (*c.error != '\0') {
      EXPECT_EQ(logs.Count(c.error), 1u) << c.what;
    }
    if (c.result == StatusCode::NoValidHostsProvided) {
      EXPECT_EQ(config.accessApiKey, "k") << "the rest of the record is still read";
    }
    if (c.userCa == goodCa) {
      std::string canonical;
      ASSERT_EQ(CanonicalizePem::Canonicalize(Ca().certPem, canonical), StatusCode::Success);
      EXPECT_NE(config.tls.certificateAuthorities.find(canonical.substr(0, 60)),
                std::string::npos);
    }
  }
}

class ArtifactSourcesTest : public ::testing::Test {
 protected:
  // A policy with a Hubrik host and the given members under the kind's artifacts object.
  static Value::Map Policy(const std::string& global, const std::string& user = "",
                           const std::string& policyMembers = "",
                           const std::string& hubrik = R"("hosts":["h.example"])") {
    return SourcesJson(R"({"hubrik":{)" + hubrik + R"(},"inputs":[{"policy":{)" + policyMembers +
                (policyMembers.empty() ? "" : ",") +
                R"("linux":{"advanced":{"artifacts":{"global":{)" + global + R"(},"user":{)" +
                user + "}}}}}}]}");
  }
  static StatusCode Read(ArtifactSourceConfig& config, const Value::Map& policy) {
    Value::Map response;
    return PolicyConfig::ReadArtifactManifestConfig(config, policy, response);
  }
};

TEST_F(ArtifactSourcesTest, GlobalDefaultsAndOverrides) {
  const std::string version = Environment::GetVersion();
  struct Case {
    const char* what;
    std::string global;
    std::string policyMembers;
    std::string baseUrl;
    std::string relativeUrl;
    std::string manifestVersion;
    uint32_t interval;
    bool customized;
    bool baseUrlConfigured;
    const char* line;  // logged at debug, info or error, or ""
  } cases[] = {
      {"defaults", "", "", PolicyConfig::kDefaultGlobalArtifactServerUrl,
       "/downloads/endpoint/manifest/artifacts-" + version + ".zip", "latest", 3600, false, false,
       "    Default configuration: true"},
      {"pinned with a relative URL override", R"("manifest_relative_url":"/mine.zip")",
       R"("global_manifest_version":"2024-05-13")",
       PolicyConfig::kDefaultGlobalArtifactServerUrl,
       "/downloads/endpoint/manifest/snapshot/2024-05-13/artifacts-" + version + ".zip",
       "2024-05-13", 3600, true, false,
       "Manifest relative URL is overriden in advanced policy but artifacts are pinned to "
       "2024-05-13, ignoring the override"},
      {"own relative URL", R"("manifest_relative_url":"/mine.zip")", "",
       PolicyConfig::kDefaultGlobalArtifactServerUrl, "/mine.zip", "latest", 3600, true, false,
       "    Default configuration: false"},
      {"base URL with slashes", R"("base_url":"https://mirror.example//")", "",
       "https://mirror.example", "/downloads/endpoint/manifest/artifacts-" + version + ".zip",
       "latest", 3600, true, true, "    Base URL[0]       :https://mirror.example"},
      {"interval 60", R"("interval":60)", "", PolicyConfig::kDefaultGlobalArtifactServerUrl,
       "/downloads/endpoint/manifest/artifacts-" + version + ".zip", "latest", 60, true, false,
       ""},
  };
  for (const Case& c : cases) {
    ArtifactSourceConfig config(kGlobalArtifacts);
    config.relativeUrl = "left over";
    config.interval = 7;
    LogCapture logs({LogError, LogInfo, LogDebug});
    EXPECT_EQ(Read(config, Policy(c.global, "", c.policyMembers)), StatusCode::Success) << c.what;
    EXPECT_EQ(config.baseUrls, std::vector<std::string>{c.baseUrl}) << c.what;
    EXPECT_EQ(config.relativeUrl, c.relativeUrl) << c.what;
    EXPECT_EQ(config.manifestVersion, c.manifestVersion) << c.what;
    EXPECT_EQ(config.channel, "default") << c.what;
    EXPECT_EQ(config.interval, c.interval) << c.what;
    EXPECT_EQ(config.customized, c.customized) << c.what;
    EXPECT_EQ(config.baseUrlConfigured, c.baseUrlConfigured) << c.what;
    EXPECT_TRUE(config.apiKey.empty()) << c.what;
    if (*c.line != '\0') {
      EXPECT_EQ(logs.Count(c.line), 1u) << c.what;
    }
  }
  EXPECT_NE(std::string(PolicyConfig::kDefaultGlobalArtifactServerUrl).rfind("https://", 0),
            std::string::npos);
}

TEST_F(ArtifactSourcesTest, PublicKeysAsTextOrFile) {
  ScratchDir scratch;
  const std::string pem = PublicKeyPem(Ca());
  std::string canonical;
  ASSERT_EQ(CanonicalizePem::Canonicalize(pem, canonical), StatusCode::Success);
  const std::string file = scratch.Put("key.pem", pem);
  struct Case {
    const char* what;
    std::string value;
    StatusCode result;
    std::string publicKey;
    const char* error;
  } cases[] = {
      {"PEM text", Quoted(pem), StatusCode::Success, canonical, ""},
      {"a readable file", Quoted(file), StatusCode::Success, canonical, ""},
      {"a path that cannot be read", Quoted(scratch.Path()), StatusCode::InvalidPublicKey, "",
       "Failed tor read artifact public key override"},
      {"text that is no PEM", R"("garbage")", StatusCode::InvalidPublicKey, "",
       "Failed to parse artifact public key override: "},
  };
  for (const Case& c : cases) {
    for (int32_t kind : {kGlobalArtifacts, kUserArtifacts}) {
      ArtifactSourceConfig config(kind);
      const std::string member = R"("public_key":)" + c.value;
      LogCapture logs({LogError});
      EXPECT_EQ(Read(config, kind == kGlobalArtifacts ? Policy(member) : Policy("", member)),
                c.result)
          << c.what << " " << kind;
      EXPECT_EQ(config.publicKey, c.publicKey) << c.what << " " << kind;
      EXPECT_TRUE(config.customized) << c.what;
      if (*c.error != '\0') {
        EXPECT_EQ(logs.Count(c.error), 1u) << c.what;
      }
    }
  }
}

TEST_F(ArtifactSourcesTest, TheUserSourceIsTheHubrikServerAndBothNeedItsHosts) {
  ArtifactSourceConfig user(kUserArtifacts);
  ASSERT_EQ(Read(user, Policy("", R"("interval":120)", "",
                              R"("hosts":["h.example"],"path":"api","access_api_key":"key")")),
            StatusCode::Success);
  EXPECT_EQ(user.baseUrls, std::vector<std::string>{"https://h.example/api"});
  EXPECT_EQ(user.apiKey, "key");
  EXPECT_TRUE(user.relativeUrl.empty());
  EXPECT_EQ(user.interval, 120u);

  for (int32_t kind : {kGlobalArtifacts, kUserArtifacts}) {
    ArtifactSourceConfig config(kind);
    EXPECT_EQ(Read(config, Policy("", "", "", R"("protocol":"https")")),
              StatusCode::NoValidHostsProvided)
        << kind;
  }
  ArtifactSourceConfig global(kGlobalArtifacts);
  Read(global, Policy("", "", "", R"("protocol":"https")"));
  EXPECT_EQ(global.baseUrls.size(), 1u) << "the global record is complete all the same";
  ArtifactSourceConfig other(3);
  EXPECT_EQ(Read(other, Policy("")), StatusCode::UnexpectedFailure);

  ArtifactSourceConfig badCa(kGlobalArtifacts);
  LogCapture logs({LogError});
  EXPECT_EQ(Read(badCa, Policy(R"("ca_cert":"nope")")),
            StatusCode::InvalidOrMalformedCACertificate);
  EXPECT_TRUE(badCa.customized);
  EXPECT_EQ(logs.Count("Failed to add CA override for global artifacts: "), 1u);
  ArtifactSourceConfig goodCa(kGlobalArtifacts);
  EXPECT_EQ(Read(goodCa, Policy(R"("ca_cert":)" + Quoted(Ca().certPem))), StatusCode::Success);
  EXPECT_FALSE(goodCa.tls.certificateAuthorities.empty());
}

TEST_F(ArtifactSourcesTest, AChangedApiKeyCancelsTheHubrikBackoff) {
  const auto withKey = [](const std::string& key) {
    return Policy("", "", "", R"("hosts":["h.example"],"access_api_key":")" + key + "\"");
  };
  ArtifactSourceConfig config(kUserArtifacts);
  Read(config, withKey(""));
  const char* const line = "Canceling hubrik backoff due to api key change";
  struct Step {
    const char* key;
    bool cleared;
    size_t lines;
  } steps[] = {
      {"first", true, 0},  // from no key: cleared without the line
      {"first", false, 0},
      {"second", true, 1},
  };
  for (const Step& step : steps) {
    PolicyConfig::SetHubrikBackoff({4, 60});
    LogCapture logs({LogInfo});
    Read(config, withKey(step.key));
    EXPECT_EQ(PolicyConfig::GetHubrikBackoff().failures, step.cleared ? 0u : 4u) << step.key;
    EXPECT_EQ(logs.Count(line), step.lines) << step.key;
  }
}

TEST_F(ArtifactSourcesTest, TheDownloadLimitComesFromTheGlobalConfiguration) {
  ArtifactSourceConfig config(kGlobalArtifacts);
  Value::Map policy = Policy("");
  ASSERT_EQ(policy.SetAtPath("global.linux.limits.max_artifact_download_size", true,
                             uint64_t{1024}),
            StatusCode::Success);
  Read(config, policy);
  EXPECT_EQ(PolicyConfig::MaxArtifactDownloadSize(), 1024u);
  Read(config, Policy(""));
  EXPECT_EQ(PolicyConfig::MaxArtifactDownloadSize(), PolicyConfig::kDefaultMaxArtifactDownloadSize);
}

TEST(ParseSourcesTest, AnInvalidSourceNamesItsKind) {
  struct Case {
    const char* what;
    std::string hubrik;
    std::string global;
    const char* message;
  } cases[] = {
      {"global CA", R"("hosts":["h"])", R"("ca_cert":"nope")",
       "Invalid global manifest config: Invalid or malformed CA certificate"},
      {"no Hubrik hosts", R"("protocol":"https")", "",
       "Invalid user manifest config: No valid hosts provided"},
  };
  for (const Case& c : cases) {
    ParsedPolicy parsed;
    const Value::Map policy =
        SourcesJson(R"({"revision":"1","hubrik":{"agent":{"id":"a"},"host":{"id":"h"},)" + c.hubrik +
             R"(},"inputs":[{"id":"p","name":"n","revision":"2","policy":{"linux":{"advanced":)"
             R"({"artifacts":{"global":{)" + c.global + "}}}}}}]}");
    EXPECT_EQ(PolicyConfig::Parse(parsed, policy), StatusCode::InvalidConfiguration) << c.what;
    EXPECT_EQ(ActionMessage(parsed.response, "load_config"), c.message) << c.what;
  }
}

class UserAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agentId = AgentGlobals::Instance().AgentId.Get();
    os = AgentGlobals::Instance().OsFull.Get();
  }
  void TearDown() override {
    AgentGlobals::Instance().AgentId.Set(agentId);
    AgentGlobals::Instance().OsFull.Set(os);
  }
  static std::string Sha1(const std::string& text) {
    DigestSet digests;
    EXPECT_EQ(Hash::ComputeDigests(text.data(), text.size(), digests, false, true, false),
              StatusCode::Success);
    return digests.sha1;
  }
  std::string agentId, os;
};

TEST_F(UserAgentTest, TheTextCarriesDigestsLicenceAndPlatform) {
  const std::string version = Environment::GetVersion();
  std::string platform = Environment::GetArchitecture();
  if (platform == "x86_64") platform = "amd64";
  struct Case {
    const char* what;
    std::vector<std::string> urls;
    const char* agent;
    const char* license;
    bool cloud;
    const char* os;
    std::string expected;  // "" when nothing is stored
  } cases[] = {
      {"two URLs", {"https://a", "https://b"}, "agent-1", "gold", false, "Debian 12", "x"},
      {"the default agent id", {"https://a"}, "11111111-1111-1111-1111-111111111111", "", false,
       "Debian 12", "x"},
      {"cloud", {"https://a"}, "agent-1", "L", true, "Debian 12", "x"},
      {"cloud without licence", {"https://a"}, "agent-1", "", true, "Debian 12", "x"},
      {"no OS text", {"https://a"}, "agent-1", "gold", false, "", "x"},
      {"no hosts", {}, "agent-1", "gold", false, "Debian 12", ""},
  };
  for (Case& c : cases) {
    ParsedPolicy parsed;
    parsed.userArtifactSource.baseUrls = c.urls;
    parsed.license = c.license;
    parsed.cloud = c.cloud;
    AgentGlobals::Instance().AgentId.Set(c.agent);
    AgentGlobals::Instance().OsFull.Set(c.os);
    auto manager = std::make_shared<NoArtifactManager>();
    manager->SetUserAgent("left over");
    PolicyConfig::SetArtifactUserAgent(parsed, manager);
    if (!c.expected.empty()) {
      std::string joined;
      for (const auto& url : c.urls) joined += url;
      const std::string h1 = Sha1(joined);
      const std::string licence =
          c.cloud ? "cloud[" + std::string(c.license) + "]" : std::string(c.license);
      c.expected = "NorvaneEndpoint " + version + " " + h1 + "/" + Sha1(h1 + c.agent) + " " +
                   licence + " (linux; " + platform + "; " +
                   (*c.os == '\0' ? "unavailable" : c.os) + ")";
    }
    EXPECT_EQ(manager->GetUserAgent(), c.expected) << c.what;
  }
  // Pinned: the two URLs are joined without a separator.
  ParsedPolicy parsed;
  parsed.userArtifactSource.baseUrls = {"ab", "c"};
  AgentGlobals::Instance().AgentId.Set("id");
  auto manager = std::make_shared<NoArtifactManager>();
  PolicyConfig::SetArtifactUserAgent(parsed, manager);
  EXPECT_NE(manager->GetUserAgent().find(Sha1("abc") + "/"), std::string::npos);
  PolicyConfig::SetArtifactUserAgent(parsed, nullptr);  // traced, nothing to store into
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "ProxySettings.h"
#include "StringLib.h"
#include "Value.h"
#include "support/LogCapture.h"

namespace {

const char* const kVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};

class ProxySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < 4; ++i) {
      if (saved_[i]) setenv(kVariables[i], saved_[i]->c_str(), 1);
      else unsetenv(kVariables[i]);
    }
  }
  // Settings read from an environment of the given variables only.
  static std::unique_ptr<ProxySettings> WithEnvironment(
      const std::vector<std::pair<const char*, const char*>>& variables) {
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : variables) setenv(name, value, 1);
    auto settings = std::make_unique<ProxySettings>();
    for (const char* name : kVariables) unsetenv(name);
    return settings;
  }
  // The URLs one connection of the kind tries, in order, until the table gives up.
  static std::vector<std::string> Walk(ProxySettings& settings, uint64_t kind) {
    std::vector<std::string> urls{settings.GetCurrent(kind)};
    while (settings.Advance(kind) && urls.size() < 10) urls.push_back(settings.GetCurrent(kind));
    return urls;
  }

  std::vector<std::optional<std::string>> saved_;
};

TEST_F(ProxySettingsTest, EnvironmentVariables) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> variables;
    std::string system;
    const char* logged;
  } cases[] = {
      {"nothing set", {}, "", "No proxy configured"},
      {"host and port only", {{"HTTPS_PROXY", "proxy.test:3128"}}, "http://proxy.test:3128",
       "Read proxy proxy.test:3128 via HTTPS_PROXY"},
      {"empty value wins", {{"HTTPS_PROXY", ""}, {"http_proxy", "http://other.test:1"}}, "",
       "Read proxy  via HTTPS_PROXY"},
      {"lower case before HTTP_PROXY",
       {{"https_proxy", "a.test:1"}, {"HTTP_PROXY", "b.test:2"}}, "http://a.test:1",
       "via https_proxy"},
      {"localhost socks proxy", {{"http_proxy", "socks5://localhost:1080"}}, "",
       "Disabled proxy due to localhost special case"},
      {"localhost with user information", {{"http_proxy", "http://u:p@localhost:8080"}}, "",
       "Disabled proxy due to localhost special case"},
      {"bare localhost", {{"HTTP_PROXY", "localhost"}}, "",
       "Disabled proxy due to localhost special case"},
      {"loopback digits stay", {{"http_proxy", "127.0.0.1:3128"}}, "http://127.0.0.1:3128",
       "via http_proxy"},
      {"password masked in the log", {{"HTTPS_PROXY", "http://u:hidden@p.test:1"}},
       "http://u:hidden@p.test:1", "Read proxy http://u:*****@p.test:1 via HTTPS_PROXY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto settings = WithEnvironment(c.variables);
    ProxySlot system = settings->GetSlot("system");
    EXPECT_EQ(system.url, c.system);
    EXPECT_EQ(system.valid, !c.system.empty());
    EXPECT_EQ(log.Count(c.logged), 1u);
    EXPECT_EQ(log.Count("hidden"), 0u);
  }

  auto settings = WithEnvironment({{"HTTPS_PROXY", "proxy.test:3128"}});
  EXPECT_EQ(Walk(*settings, ProxyKindOutput),
            (std::vector<std::string>{"http://proxy.test:3128", ""}));
}

TEST_F(ProxySettingsTest, NormalizeUrl) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"https://p.test", "https://p.test:443"},
      {"socks5h://p.test", "socks5h://p.test:1080"},
      {"socks5://p.test", "socks5://p.test:1080"},
      {"p.test", "http://p.test:80"},
      {"http://p.test:8080", "http://p.test:8080"},
      {"ftp://p.test", "http://ftp://p.test:80"},
  };
  for (const Case& c : cases) {
    std::string out = "previous";
    ProxySettings::NormalizeUrl(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST_F(ProxySettingsTest, EveryKindWalksItsCandidates) {
  auto settings = WithEnvironment({{"HTTPS_PROXY", "http://sys.test:1"}});
  settings->Set(1, "http://hub.test:1", false);
  settings->Set(2, "http://out.test:1", false);
  settings->Set(3, "http://glob.test:1", false);
  settings->Set(4, "http://user.test:1", false);
  const std::vector<std::string> all{"http://sys.test:1",  "http://hub.test:1",
                                     "http://out.test:1",  "http://glob.test:1",
                                     "http://user.test:1", ""};
  const std::vector<std::vector<std::string>> expected{
      {""},
      {"http://hub.test:1"},
      {"http://out.test:1"},
      {"http://glob.test:1"},
      {"http://user.test:1"},
      all,
      all,
  };
  for (uint64_t kind = 0; kind < ProxySettings::kKinds; ++kind) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(Walk(*settings, kind), expected[kind]);
  }
  EXPECT_EQ(settings->Position(5), ProxySettings::kExhausted);
  EXPECT_EQ(settings->GetCurrent(5), "http://sys.test:1") << "the first valid entry remains";
  settings->RestartSelection(5);
  EXPECT_EQ(settings->Position(5), 1u);
  EXPECT_EQ(Walk(*settings, 5), all);

  // Only the environment: a primary that says nothing is passed over.
  auto bare = WithEnvironment({{"HTTPS_PROXY", "http://sys.test:1"}});
  EXPECT_EQ(Walk(*bare, 3), (std::vector<std::string>{"http://sys.test:1", ""}));
  EXPECT_EQ(Walk(*bare, 4), (std::vector<std::string>{"http://sys.test:1", ""}));
}

TEST_F(ProxySettingsTest, DisabledPrimaryAndOddKinds) {
  auto settings = WithEnvironment({{"HTTPS_PROXY", "http://sys.test:1"}});
  settings->Set(2, "http://ignored.test:1", true);
  EXPECT_EQ(Walk(*settings, ProxyKindOutput), (std::vector<std::string>{""}));
  EXPECT_EQ(settings->Position(ProxyKindOutput), 0u);

  EXPECT_TRUE(settings->Next(9));
  EXPECT_FALSE(settings->Next(9)) << "kind 9 is kind 0, whose primary has no alternative";
  EXPECT_EQ(settings->Position(0), 0u);
  EXPECT_EQ(settings->GetCurrent(9), "");

  LogCapture log;
  std::vector<std::string> names(7, "bogus");
  names.push_back("system");
  settings->SetLookupTableOverride(5, names);
  EXPECT_EQ(log.Count("SetLookupTableOverride: unknown source 'bogus'"), 7u);
  EXPECT_EQ(Walk(*settings, 5), (std::vector<std::string>{""})) << "the eighth name is dropped";
  settings->SetLookupTableOverride(5, {"bogus", "adv_user", "system"});
  EXPECT_EQ(Walk(*settings, 5), (std::vector<std::string>{"http://sys.test:1"}));
  settings->RestoreDefaultTable();
  EXPECT_EQ(Walk(*settings, 5), (std::vector<std::string>{"http://sys.test:1", ""}));
}

TEST_F(ProxySettingsTest, EnumerationTriesOneCandidatePerCall) {
  auto settings = WithEnvironment({{"HTTPS_PROXY", "http://sys.test:1"}});
  settings->SetEnumerating(true);
  LogCapture log;
  EXPECT_EQ(settings->GetCurrent(5), "http://sys.test:1");
  EXPECT_FALSE(settings->Advance(5));
  settings->RestartSelection(5);
  EXPECT_EQ(log.Count("Proxy enumeration for test output"), 1u);
  EXPECT_EQ(log.Count("Reset proxy enumeration for test output"), 1u);
  EXPECT_TRUE(settings->Next(5));
  EXPECT_EQ(settings->GetCurrent(5), "");
  settings->EndSelection();
  EXPECT_EQ(Walk(*settings, 5), (std::vector<std::string>{"http://sys.test:1", ""}));
}

TEST_F(ProxySettingsTest, SnapshotRoundTrip) {
  auto source = WithEnvironment({{"HTTPS_PROXY", "http://sys.test:1"}});
  source->Set(1, "http://hub.test:1", false);
  source->Set(2, "", true);
  source->Set(4, "socks5://u:p@user.test:1080", false);
  const std::string snapshot = source->ToJson();

  std::string json;
  ASSERT_EQ(StringLib::Base64DecodeToString(snapshot.data(), snapshot.size(), json), 0);
  Value::Map outer;
  ASSERT_EQ(outer.ParseJson(json, false), 0);
  std::string member;
  ASSERT_EQ(outer.GetString("output", member), 0);
  ASSERT_EQ(StringLib::Base64DecodeToString(member.data(), member.size(), json), 0);
  EXPECT_EQ(json, R"({"disabled":true,"url":"","valid":true})");
  EXPECT_NE(outer.GetString("none", member), 0);

  auto target = WithEnvironment({});
  target->FromJson("not base64 at all");
  EXPECT_FALSE(target->GetSlot("system").valid);
  target->FromJson(snapshot);
  for (const char* name : {"adv_global", "adv_user", "hubrik", "output", "system"}) {
    SCOPED_TRACE(name);
    ProxySlot a = source->GetSlot(name);
    ProxySlot b = target->GetSlot(name);
    EXPECT_EQ(a.url, b.url);
    EXPECT_EQ(a.disabled, b.disabled);
    EXPECT_EQ(a.valid, b.valid);
  }
}

TEST_F(ProxySettingsTest, SlotDescriptionsAndPolicyKeys) {
  ProxySlot slot;
  EXPECT_EQ(slot.Describe("Output"), "Output: proxy not set");
  slot = {"http://me:pw@p.test:1", false, true};
  EXPECT_EQ(slot.Describe("Output"), "Output: http://me:*****@p.test:1");
  slot.disabled = true;
  EXPECT_EQ(slot.Describe("Output"), "Output: proxy disabled");

  struct Case {
    const char* json;
    std::string url;
    bool disabled;
  } cases[] = {
      {R"({"output":{"drevlo":{"proxy_url":"p.test","proxy_disable":false}}})", "http://p.test:80",
       false},
      {R"({"output":{"drevlo":{"proxy_url":"p.test","proxy_disable":true}}})", "", true},
      {R"({"output":{"drevlo":{}}})", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Value::Map policy;
    ASSERT_EQ(policy.ParseJson(c.json, false), 0);
    ProxySlot read;
    EXPECT_EQ(ProxyConfig::Read(read, policy, "output.drevlo", "drevlo"), 0);
    EXPECT_EQ(read.url, c.url);
    EXPECT_EQ(read.disabled, c.disabled);
  }
}

}  // namespace

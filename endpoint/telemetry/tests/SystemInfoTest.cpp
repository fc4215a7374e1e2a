#include "SystemInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "KDS.h"
#include "Value.h"
#include "support/LogCapture.h"

namespace {

// One host as the collection sees it; tests change a field and collect again.
struct HostFixtureFacts {
  std::string hostName = "web-01";
  bool hostNameFails = false;
  std::string canonical = "web-01.corp.example";
  bool resolverFails = false;
  std::vector<NetworkInterface> interfaces;
  bool interfacesFail = false;
  std::string osId = "debian";
  std::string osVersion = "12";
  bool osFails = false;
  std::string release = "6.1.0-18-amd64";
  std::string kernelVersion = "#1 SMP Debian";
  uint64_t nowMs = 1000;
};

NetworkInterface Interface(const char* name, std::array<uint8_t, 6> mac, bool hasMac,
                           std::vector<std::array<uint8_t, 4>> v4,
                           std::vector<std::array<uint8_t, 16>> v6) {
  NetworkInterface i;
  i.name = name;
  i.hasMac = hasMac;
  i.mac = mac;
  i.ipv4Addresses = std::move(v4);
  i.ipv6Addresses = std::move(v6);
  return i;
}

std::array<uint8_t, 16> LinkLocal(uint8_t last) {
  std::array<uint8_t, 16> a{};
  a[0] = 0xfe;
  a[1] = 0x80;
  a[15] = last;
  return a;
}

class SystemInfoTest : public testing::Test {
 protected:
  void SetUp() override {
    SystemInfo::ResetForTests();
    facts_.interfaces = {
        Interface("lo", {}, false, {{127, 0, 0, 1}}, {}),
        Interface("eth0", {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}, true, {{10, 0, 0, 5}},
                  {LinkLocal(1)}),
    };
    SystemInfo::Sources s;
    s.hostName = [this](std::string& name) {
      if (facts_.hostNameFails) return StatusCode(StatusCode::ExternalFailure);
      name = facts_.hostName;
      return StatusCode(StatusCode::Success);
    };
    s.canonicalName = [this](const std::string& name, std::string& canonical) {
      if (facts_.resolverFails) return StatusCode(StatusCode::ExternalFailure);
      canonical = name == facts_.hostName ? facts_.canonical : std::string();
      return StatusCode(StatusCode::Success);
    };
    s.interfaces = [this](std::vector<NetworkInterface>& list) {
      if (facts_.interfacesFail) return StatusCode(StatusCode::ExternalFailure);
      list = facts_.interfaces;
      return StatusCode(StatusCode::Success);
    };
    s.detectOs = [this](std::string& id, std::string& version) {
      if (facts_.osFails) return StatusCode(StatusCode::NotFound);
      id = facts_.osId;
      version = facts_.osVersion;
      return StatusCode(StatusCode::Success);
    };
    s.libcVersion = [] { return "2.36"; };
    s.kernel = [this](std::string& release, std::string& version) {
      release = facts_.release;
      version = facts_.kernelVersion;
      return StatusCode(StatusCode::Success);
    };
    s.monotonicMs = [this] { return facts_.nowMs; };
    SystemInfo::SetSources(std::move(s));
  }
  void TearDown() override {
    SystemInfo::ResetSources();
    SystemInfo::ResetForTests();
    AgentGlobals::Instance().FqdnEnabled.Set(false);
  }

  HostFixtureFacts facts_;
};

TEST_F(SystemInfoTest, TheFirstCollectionChangesAndStoresEveryFact) {
  EXPECT_TRUE(SystemInfo::CollectHost());
  const AgentGlobals& g = AgentGlobals::Instance();
  EXPECT_EQ(g.HostName.Get(), "web-01");
  EXPECT_EQ(g.Fqdn.Get(), "web-01.corp.example");
  EXPECT_EQ(g.MacAddresses.Get(), std::vector<std::string>{"02-42-ac-11-00-02"});
  EXPECT_EQ(g.IpAddresses.Get(), (std::vector<std::string>{"127.0.0.1", "10.0.0.5", "fe80::1"}));
  EXPECT_EQ(g.OsVariant.Get(), "Debian");
  EXPECT_EQ(g.OsVersion.Get(), "12");
  EXPECT_EQ(g.OsFull.Get(), "Debian 12");
  EXPECT_EQ(g.OsFamily.Get(), "debian");
  EXPECT_EQ(g.OsKernel.Get(), "6.1.0-18-amd64 #1 SMP Debian");
  // Nothing changed since: the second call says so.
  EXPECT_FALSE(SystemInfo::CollectHost());
}

TEST_F(SystemInfoTest, EachChangedFactIsAChange) {
  struct Case {
    const char* name;
    void (*change)(HostFixtureFacts&);
  };
  const Case cases[] = {
      {"host renamed", [](HostFixtureFacts& f) { f.hostName = "web-02"; }},
      {"canonical name", [](HostFixtureFacts& f) { f.canonical = "web-01.other.example"; }},
      {"address added",
       [](HostFixtureFacts& f) { f.interfaces[1].ipv4Addresses.push_back({10, 0, 0, 6}); }},
      {"address removed", [](HostFixtureFacts& f) { f.interfaces[1].ipv6Addresses.clear(); }},
      {"interfaces reordered",
       [](HostFixtureFacts& f) { std::swap(f.interfaces[0], f.interfaces[1]); }},
      {"mac changed", [](HostFixtureFacts& f) { f.interfaces[1].mac[5] = 0x03; }},
      {"os upgraded", [](HostFixtureFacts& f) { f.osVersion = "13"; }},
      {"kernel upgraded", [](HostFixtureFacts& f) { f.release = "6.12.0"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemInfo::ResetForTests();
    SetUp();
    ASSERT_TRUE(SystemInfo::CollectHost());
    ASSERT_FALSE(SystemInfo::CollectHost());
    c.change(facts_);
    EXPECT_TRUE(SystemInfo::CollectHost());
    EXPECT_FALSE(SystemInfo::CollectHost());
  }
}

TEST_F(SystemInfoTest, AHostNameThatDoesNotResolveIsItsOwnFqdn) {
  for (const bool resolverFails : {true, false}) {
    SCOPED_TRACE(resolverFails ? "resolver fails" : "no canonical name");
    SystemInfo::ResetForTests();
    facts_.resolverFails = resolverFails;
    facts_.canonical.clear();
    LogCapture log({LogDebug});
    SystemInfo::CollectHost();
    EXPECT_EQ(AgentGlobals::Instance().Fqdn.Get(), "web-01");
    EXPECT_EQ(log.Count("FQDN resolution failed, returning hostname as fqdn:  web-01"), 1u);
  }
}

TEST_F(SystemInfoTest, AFailedReadKeepsWhatWasStored) {
  ASSERT_TRUE(SystemInfo::CollectHost());
  facts_.hostNameFails = true;
  facts_.interfacesFail = true;
  facts_.interfaces.clear();
  EXPECT_FALSE(SystemInfo::CollectHost());
  EXPECT_EQ(AgentGlobals::Instance().HostName.Get(), "web-01");
  EXPECT_EQ(AgentGlobals::Instance().IpAddresses.Get().size(), 3u);
}

TEST_F(SystemInfoTest, DistributionsHaveTheirDisplayNames) {
  struct Case {
    const char* id;
    const char* version;
    const char* name;
    const char* family;
    const char* full;
  };
  const Case cases[] = {
      {"ubuntu", "22.04", "Ubuntu", "ubuntu", "Ubuntu 22.04"},
      {"centosstream", "9", "CentOS Stream", "centos stream", "CentOS Stream 9"},
      {"amazon_linux", "2023", "Amazon Linux", "amazon linux", "Amazon Linux 2023"},
      {"opensuse", "15.5", "openSUSE", "opensuse", "openSUSE 15.5"},
      {"slackware", "15", "Unknown Distribution", "unknown distribution",
       "Unknown Distribution 15"},
      {"rocky", "", "Rocky Linux", "rocky linux", "Rocky Linux Unknown Version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    facts_.osId = c.id;
    facts_.osVersion = c.version;
    SystemInfo::CollectHost();
    EXPECT_EQ(AgentGlobals::Instance().OsVariant.Get(), c.name);
    EXPECT_EQ(AgentGlobals::Instance().OsFamily.Get(), c.family);
    EXPECT_EQ(AgentGlobals::Instance().OsFull.Get(), c.full);
  }
  facts_.osFails = true;
  SystemInfo::CollectHost();
  EXPECT_EQ(AgentGlobals::Instance().OsFull.Get(), "Unknown Distribution Unknown Version");
  EXPECT_EQ(AgentGlobals::Instance().OsKernel.Get(), " ");
}

TEST_F(SystemInfoTest, TheDetailsAreLoggedHourlyAndTheSystemOnEveryCall) {
  LogCapture log({LogInfo});
  const uint64_t steps[] = {0, 1800000, 1800001, 3600000};
  for (const uint64_t step : steps) {
    facts_.nowMs += step;
    SystemInfo::CollectHost();
  }
  EXPECT_EQ(log.Count("System Information Details:"), 2u);
  EXPECT_EQ(log.Count("  Glibc Version: 2.36"), 2u);
  EXPECT_EQ(log.Count("Operating System is: Debian 12"), 4u);
}

TEST_F(SystemInfoTest, TheEnvelopeCarriesTheCollectedFacts) {
  SystemInfo::CollectHost();
  for (const bool fqdn : {false, true}) {
    SCOPED_TRACE(fqdn ? "fqdn" : "host name");
    AgentGlobals::Instance().FqdnEnabled.Set(fqdn);
    Value::Map document;
    ASSERT_EQ(KDS::WriteEnvelope(document, 10), StatusCode::Success);
    std::string text;
    document.GetAtPath("host.name", text);
    EXPECT_EQ(text, fqdn ? "web-01.corp.example" : "web-01");
    document.GetAtPath("host.hostname", text);
    EXPECT_EQ(text, "web-01");
    document.GetAtPath("host.os.full", text);
    EXPECT_EQ(text, "Debian 12");
    Value::Map host;
    ASSERT_EQ(document.GetMap("host", host), StatusCode::Success);
    std::vector<std::string> ips, macs;
    host.GetStringVector("ip", ips);
    host.GetStringVector("mac", macs);
    EXPECT_EQ(ips.size(), 3u);
    EXPECT_EQ(macs, std::vector<std::string>{"02-42-ac-11-00-02"});
  }
}

}  // namespace

#include "HostIsolationLists.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EbpfIsolation.h"

namespace {

uint32_t ListsAddress(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

TEST(HostIsolationListsTest, SubnetValuesParseAsTheExceptionListWritesThem) {
  struct Case {
    std::string value;
    StatusCode status;
    const char* address;
    uint32_t prefix;
  };
  const StatusCode invalid = StatusCode::AttemptedToConvertAnInvalidIPv4StringWithOptionalCIDR;
  const Case cases[] = {
      {"10.0.0.1", StatusCode::Success, "10.0.0.1", 32},
      {"192.168.0.0/16", StatusCode::Success, "192.168.0.0", 16},
      {"192.0.2.3/32", StatusCode::Success, "192.0.2.3", 32},
      {"1.1.1.1/8x", StatusCode::Success, "1.1.1.1", 8},
      {"10.0.0.1/1", StatusCode::Success, "10.0.0.1", 1},
      {"10.0.0.1/0", invalid, nullptr, 0},
      {"10.0.0.1/33", invalid, nullptr, 0},
      {"10.0.0.1/", invalid, nullptr, 0},
      {"10.0.0.1/1/2", invalid, nullptr, 0},
      {"10.0.0.1/x", invalid, nullptr, 0},
      {"10.0.0.1/123", invalid, nullptr, 0},
      {"/10.0.0.1", invalid, nullptr, 0},
      {"1.1.1", invalid, nullptr, 0},
      {"sixteen-chars.ab", invalid, nullptr, 0},
      {"", invalid, nullptr, 0},
  };
  int lookups = 0;
  const Socket::Resolver numericOnly = [&lookups](const std::string& text, uint32_t& address) {
    ++lookups;
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return StatusCode(StatusCode::ExternalFailure);
    address = parsed.s_addr;
    return StatusCode(StatusCode::Success);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    lookups = 0;
    Ipv4Subnet subnet;
    EXPECT_EQ(Ip::ParseIpv4Subnet(c.value, subnet, numericOnly), c.status);
    if (c.status != StatusCode::Success) {
      EXPECT_EQ(lookups, 0) << "a malformed value is refused before any lookup";
      continue;
    }
    EXPECT_EQ(subnet.address, ListsAddress(c.address));
    EXPECT_EQ(Ip::PrefixLength(subnet.mask), c.prefix);
  }
  Ipv4Subnet subnet;
  EXPECT_EQ(Ip::ParseIpv4Subnet("unknown.test", subnet, numericOnly), StatusCode::ExternalFailure);
}

class HostNameCacheTest : public testing::Test {
 protected:
  void TearDown() override {
    Socket::SetLookupForTest(nullptr);
    Socket::ForgetResolvedForTest();
  }
};

TEST_F(HostNameCacheTest, AFailedLookupKeepsTheLastGoodAddressAndANameWithoutIpv4IsRefused) {
  StatusCode answer = StatusCode::Success;
  uint32_t served = ListsAddress("192.0.2.7");
  Socket::SetLookupForTest([&](const std::string&, uint32_t& address) {
    if (answer == StatusCode::Success) address = served;
    return answer;
  });
  struct Step {
    StatusCode lookup;
    StatusCode result;
    const char* address;
  };
  const Step steps[] = {
      {StatusCode::ExternalFailure, StatusCode::ExternalFailure, nullptr},  // never resolved
      {StatusCode::Success, StatusCode::Success, "192.0.2.7"},
      {StatusCode::ExternalFailure, StatusCode::Success, "192.0.2.7"},  // resolver blocked
      {StatusCode::NotFound, StatusCode::NotFound, nullptr},            // no IPv4 address
      {StatusCode::ExternalFailure, StatusCode::ExternalFailure, nullptr},
  };
  for (const Step& step : steps) {
    answer = step.lookup;
    uint32_t address = 0;
    EXPECT_EQ(Socket::ResolveIpv4("mgmt.example", address), step.result);
    if (step.address != nullptr) {
      EXPECT_EQ(address, ListsAddress(step.address));
    }
  }
  uint32_t numeric = 0;
  EXPECT_EQ(Socket::ResolveIpv4("198.51.100.9", numeric), StatusCode::Success);
  EXPECT_EQ(numeric, ListsAddress("198.51.100.9"));
}

TEST(HostIsolationListsTest, ExceptionValuesSkipMalformedEntries) {
  struct Case {
    std::string what, text;
    StatusCode status;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"absent", "", StatusCode::NotFound, {}},
      {"not json", "{", StatusCode::NotFound, {}},
      {"no entries", R"({"other":[]})", StatusCode::NotFound, {}},
      {"empty", R"({"entries":[]})", StatusCode::Success, {}},
      {"mixed",
       R"({"entries":[{"entries":[{"value":"10.0.0.1"},3,{"other":1},{"value":"192.0.2.0/24"}]},)"
       R"({"no":"inner"},"text",{"entries":[{"value":"host.example"}]}]})",
       StatusCode::Success,
       {"10.0.0.1", "192.0.2.0/24", "host.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArtifactMap artifacts;
    if (c.what != "absent") artifacts[HostIsolationLists::kExceptionListArtifact] = c.text;
    std::vector<std::string> values = {"kept"};
    EXPECT_EQ(HostIsolationLists::ReadExceptionValues(artifacts, values), c.status);
    if (c.status == StatusCode::Success)
      EXPECT_EQ(values, c.values);
    else
      EXPECT_EQ(values, std::vector<std::string>{"kept"});
  }
}

PlatformProcesses::ProcessInfo ListsProcess(int64_t pid, int64_t parent, const std::string& comm,
                                            const std::string& exe) {
  PlatformProcesses::ProcessInfo info;
  info.pid = pid;
  info.parentPid = parent;
  info.command = comm;
  info.executablePath = exe;
  return info;
}

TEST(HostIsolationListsTest, AllowedPidsAreTheAgentItsChildrenAndTrulyNamedProcesses) {
  const std::vector<PlatformProcesses::ProcessInfo> processes = {
      ListsProcess(1, 0, "init", "/sbin/init"),
      ListsProcess(2, 0, "kthreadd", ""),
      ListsProcess(40, 1, "agent", "/opt/agent"),
      ListsProcess(41, 40, "helper", "/opt/helper"),
      ListsProcess(60, 1, "Curl", "/usr/bin/curl"),
      ListsProcess(61, 1, "curl", "/tmp/evil"),          // only the command name is curl
      ListsProcess(62, 1, "evil", "/usr/bin/curl"),      // only the file is curl
      ListsProcess(63, 1, "curl", "/usr/bin/CURL (deleted)"),
      ListsProcess(70, 1, "wget", "/usr/bin/wget"),
      ListsProcess(80, 1, "a-long-process-", "/opt/a-long-process-name"),
      ListsProcess(81, 1, "a-long-process", "/opt/a-long-process-name"),
  };
  struct Case {
    std::string what;
    int32_t agent;
    std::vector<UnicodeString> names;
    std::vector<int64_t> pids;
  };
  const Case cases[] = {
      {"no agent", -1, {"curl"}, {}},
      {"agent not reported yet", 0, {"curl"}, {}},
      {"agent and child", 40, {}, {40, 41}},
      {"named, any case", 40, {"curl"}, {40, 41, 60, 63}},
      {"two names", 40, {"wget", "CURL"}, {40, 41, 60, 63, 70}},
      {"name longer than a command name", 40, {"A-long-process-name"}, {40, 41, 80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HostIsolationLists::SelectAllowedPids(processes, c.agent, c.names), c.pids);
  }
  EXPECT_EQ(HostIsolationLists::FormatPids({3, 40}), "[3, 40]");
}

// The limits hold before the kernel is asked anything.
TEST(HostIsolationListsTest, ListsOverTheMapLimitsAreRefusedAsAWhole) {
  EbpfIsolation& isolation = EbpfIsolation::Instance();
  isolation.ResetForTest();
  SubnetList subnets;
  for (uint32_t i = 0; i < 257; ++i) subnets.push_back(std::make_shared<Ipv4Subnet>(Ipv4Subnet{htonl(0x0A000000u + i), 0xFFFFFFFFu}));
  EXPECT_EQ(isolation.SetSubnets(subnets), StatusCode::TooBig);
  std::vector<int64_t> pids(129, 1);
  EXPECT_EQ(isolation.SetPids(pids), StatusCode::TooBig);
  EXPECT_FALSE(isolation.Initialised());
}

}  // namespace

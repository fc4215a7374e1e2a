#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "DataElement.h"
#include "Environment.h"
#include "Event.h"
#include "Host.h"
#include "Value.h"

namespace {

std::vector<std::string> NamesOf(const DataElementList& list) {
  std::vector<std::string> names;
  for (const DataElementEntry& entry : list) names.push_back(entry.name);
  return names;
}

const DataElement& Entry(const DataElementList& list, const std::string& name) {
  for (const DataElementEntry& entry : list) {
    if (entry.name == name) return entry.value;
  }
  static const DataElement missing(99);
  ADD_FAILURE() << "no entry " << name;
  return missing;
}

std::string HostJson() {
  DataElementList host;
  EXPECT_EQ(Host::BuildElementTree(host), StatusCode::Success);
  DataElementList sorted;
  DataElementList::SortByName(sorted, host);
  Value::Map map;
  for (const DataElementEntry& entry : sorted) entry.value.WriteToMap(entry.name, map, false);
  return map.ToJson();
}

void SetFacts(const std::string& hostId, const std::string& hostName,
              const std::vector<std::string>& ips, const std::string& variant,
              const std::string& family, const std::string& full) {
  AgentGlobals& globals = AgentGlobals::Instance();
  globals.HostId.Set(hostId);
  globals.HostName.Set(hostName);
  globals.Fqdn.Set(hostName.empty() ? "" : hostName + ".corp.example");
  globals.IpAddresses.Set(ips);
  globals.MacAddresses.Set(ips.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{"02-42-ac-11-00-02"});
  globals.OsVariant.Set(variant);
  globals.OsFamily.Set(family);
  globals.OsFull.Set(full);
  globals.OsVersion.Set(full.empty() ? "" : "Unknown Version");
  globals.OsKernel.Set(full.empty() ? "" : "6.1.0 #1 SMP");
}

TEST(HostElementTree, SevenEntriesAndTheOsListInNameOrder) {
  SetFacts("0f6e", "web-1", {"10.0.0.5", "fe80::1"}, "Ubuntu", "ubuntu", "Ubuntu 22.04");
  DataElementList host;
  ASSERT_EQ(Host::BuildElementTree(host), StatusCode::Success);
  EXPECT_EQ(host.Size(), 7u);
  EXPECT_EQ(host.Capacity(), 7u) << "reserved for exactly its entries";
  DataElementList sorted;
  DataElementList::SortByName(sorted, host);
  EXPECT_EQ(NamesOf(sorted), (std::vector<std::string>{"architecture", "hostname", "id", "ip",
                                                       "mac", "name", "os"}));
  const DataElementList& os = Entry(sorted, "os").GetList();
  EXPECT_EQ(NamesOf(os), (std::vector<std::string>{"Ext", "family", "full", "kernel", "name",
                                                   "platform", "type", "version"}));
  EXPECT_EQ(HostJson(),
            R"({"architecture":")" + Environment::GetArchitecture() +
                R"(","hostname":"web-1","id":"0f6e","ip":["10.0.0.5","fe80::1"],)"
                R"("mac":["02-42-ac-11-00-02"],"name":"web-1","os":{"Ext":{"variant":"Ubuntu"},)"
                R"("family":"ubuntu","full":"Ubuntu 22.04","kernel":"6.1.0 #1 SMP","name":"Linux",)"
                R"("platform":"ubuntu","type":"linux","version":"Unknown Version"}})");
}

TEST(HostElementTree, UnknownFactsAreEmptyNeverLeftOut) {
  SetFacts("", "", {}, "", "", "");
  EXPECT_EQ(HostJson(), R"({"architecture":")" + Environment::GetArchitecture() +
                            R"(","hostname":"","id":"","ip":[],"mac":[],"name":"","os":{"Ext":)"
                            R"({"variant":""},"family":"","full":"","kernel":"","name":"Linux",)"
                            R"("platform":"","type":"linux","version":""}})");

  SetFacts("00000000-0000-0000-0000-000000000000", "db-2", {}, "Unknown Distribution",
           "unknown distribution", "Unknown Distribution Unknown Version");
  DataElementList host;
  Host::BuildElementTree(host);
  EXPECT_EQ(Entry(host, "id").GetString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(Entry(host, "name").GetString(), "db-2") << "the host name, not the FQDN";
  const DataElementList& os = Entry(host, "os").GetList();
  EXPECT_EQ(Entry(os, "platform").GetString(), "unknown distribution");
  EXPECT_EQ(Entry(os, "full").GetString(), "Unknown Distribution Unknown Version");
  EXPECT_EQ(Entry(Entry(os, "Ext").GetList(), "variant").GetString(), "Unknown Distribution");
}

TEST(HostElementTree, ArchitectureOfThisMachine) {
  utsname machine{};
  ASSERT_EQ(uname(&machine), 0);
  const std::string word = machine.machine;
  DataElementList host;
  Host::BuildElementTree(host);
  const std::string expected =
      (word == "x86_64" || word == "amd64" || word == "aarch64" || word == "arm64") ? "x86_64"
                                                                                    : "x86";
  EXPECT_EQ(Entry(host, "architecture").GetString(), expected);
}

TEST(HostElementTree, EveryEventTreeCarriesTheHostWhateverItsHiddenBits) {
  SetFacts("0f6e", "web-1", {"10.0.0.5"}, "Debian", "debian", "Debian 12");
  FileEvent file(true);
  file.SetTimestamp(133800000000000000ull);
  file.SetEventMessage(std::string("opened"));
  DataElementList tree;
  ASSERT_EQ(file.BuildElementTree(tree, false), StatusCode::Success);
  EXPECT_EQ(NamesOf(tree), (std::vector<std::string>{"@timestamp", "event", "file", "group", "host",
                                                     "message", "process", "user"}));
  EXPECT_EQ(Entry(Entry(tree, "host").GetList(), "hostname").GetString(), "web-1");

  ProcessEvent process(false);
  process.SetDiagnostic(true);
  for (bool includeHidden : {false, true}) {
    DataElementList processTree;
    process.BuildElementTree(processTree, includeHidden);
    EXPECT_EQ(
        NamesOf(Entry(processTree, "host").GetList()),
        (std::vector<std::string>{"architecture", "hostname", "id", "ip", "mac", "name", "os"}));
  }
  NetworkEvent network(false);
  DataElementList networkTree;
  network.BuildElementTree(networkTree, false);
  EXPECT_EQ(Entry(Entry(Entry(networkTree, "host").GetList(), "os").GetList(), "name").GetString(),
            "Linux");
}

}  // namespace

#include "Host.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AgentGlobals.h"
#include "DataElement.h"
#include "Environment.h"

namespace Host {

StatusCode BuildElementTree(DataElementList& out) {
  AgentGlobals& globals = AgentGlobals::Instance();
  std::vector<std::string> ips = globals.IpAddresses.Get();
  std::vector<std::string> macs = globals.MacAddresses.Get();
  std::string hostName = globals.HostName.Get();

  out.Reserve(7);
  out.AddString("architecture", Environment::GetArchitecture());
  out.AddString("id", globals.HostId.Get());
  DataElementArray ipArray = TextsToArray(std::move(ips));
  out.AddArray("ip", ipArray);
  out.AddString("hostname", hostName);
  out.AddString("name", std::move(hostName));
  DataElementArray macArray = TextsToArray(std::move(macs));
  out.AddArray("mac", macArray);

  DataElementList os;
  os.Reserve(8);
  DataElementList ext;
  ext.AddString("variant", globals.OsVariant.Get());
  os.AddList("Ext", ext);
  os.AddString("family", globals.OsFamily.Get());
  os.AddString("platform", globals.OsFamily.Get());
  os.AddString("full", globals.OsFull.Get());
  os.AddString("kernel", globals.OsKernel.Get());
  os.AddString("name", std::string("Linux"));
  os.AddString("version", globals.OsVersion.Get());
  os.AddString("type", std::string("linux"));
  out.AddList("os", os);
  return StatusCode::Success;
}

namespace {

// Grows with every change of a fact the branch shows.
uint64_t FactsVersionOfHost() {
  const AgentGlobals& globals = AgentGlobals::Instance();
  return globals.HostId.Version() + globals.HostName.Version() + globals.IpAddresses.Version() +
         globals.MacAddresses.Version() + globals.OsVariant.Version() +
         globals.OsFamily.Version() + globals.OsFull.Version() + globals.OsKernel.Version() +
         globals.OsVersion.Version();
}

}  // namespace

DataElement SharedElementTree() {
  thread_local std::shared_ptr<const DataElementList> kept;
  thread_local uint64_t keptVersion = 0;
  const uint64_t version = FactsVersionOfHost();
  if (!kept || version != keptVersion) {
    DataElementList host;
    BuildElementTree(host);
    auto sorted = std::make_shared<DataElementList>();
    DataElementList::SortByName(*sorted, host);
    kept = std::move(sorted);
    keptVersion = version;
  }
  return DataElement::FromSharedList(kept);
}

}  // namespace Host

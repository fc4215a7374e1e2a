#include "Host.h"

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

}  // namespace Host

#pragma once

// The host facts and data streams a running service has published, for the benchmarks that
// write envelopes.

#include <string>

#include "AgentGlobals.h"

inline void PublishHost() {
  AgentGlobals& g = AgentGlobals::Instance();
  g.AgentId.Set(std::string("8f2b6c1e-2f4a-4f3e-9c1d-0a5b6c7d8e9f"));
  g.ManagementAgentId.Set(std::string("8f2b6c1e-2f4a-4f3e-9c1d-0a5b6c7d8e9f"));
  g.HostId.Set(std::string("4d1c9a7e-host"));
  g.HostName.Set(std::string("web-01"));
  g.Fqdn.Set(std::string("web-01.corp.example"));
  g.IpAddresses.Set({"10.0.0.5", "172.17.0.1", "fe80::5054:ff:fe12:3456"});
  g.MacAddresses.Set({"52-54-00-12-34-56", "02-42-ac-11-00-01"});
  g.OsVersion.Set(std::string("12"));
  g.OsVariant.Set(std::string("Debian"));
  g.OsFamily.Set(std::string("debian"));
  g.OsFull.Set(std::string("Debian 12"));
  g.OsKernel.Set(std::string("6.18.0 #1 SMP PREEMPT_DYNAMIC"));
  DataStreams::Publish(DataStreams::MakeDefaultTable("default"));
}

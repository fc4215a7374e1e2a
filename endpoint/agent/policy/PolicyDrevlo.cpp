#include "Log.h"
#include "PolicyLogging.h"
#include "PolicyOutputs.h"
#include "PolicyTlsConfig.h"
#include "ProxySettings.h"
#include "TraceStatus.h"
#include "Value.h"

namespace PolicyOutputs {

namespace {

// A bracketed IPv6 address ends in "]" until its port is given; an unbracketed one already
// holds ":" and is left for the connection to judge.
std::string WithDefaultPort(const std::string& host) {
  if (host.find(':') == std::string::npos || host.back() == ']') return host + ":5044";
  return host;
}

}  // namespace

void ReadHosts(const Value::Map& policy, Value::Map& response, const std::string& key,
               std::vector<std::string>& hosts) {
  for (uint32_t i = 0; i < kMaxHosts; ++i) {
    std::string host;
    if (PolicyLogging::ReadString(policy, response, key + "[" + std::to_string(i) + "]", host,
                                  i == 0) != StatusCode::Success)
      break;
    // An empty entry names no server; the rest of the list stays usable.
    if (host.empty()) {
      NV_LOG(LogWarning, "Empty host provided, ignoring it");
      continue;
    }
    hosts.push_back(host);
  }
}

StatusCode ReadDrevloSettings(const Value::Map& policy, Value::Map& response,
                              Comms::DrevloSettings& settings) {
  StatusCode result = StatusCode::Success;
  TlsConfig tls;
  StatusCode status = PolicyTlsConfig::Read(tls, policy, "output.drevlo.ssl", response);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    result = status;
  }
  settings.tls = tls;

  ProxySlot proxy;
  ProxyConfig::Read(proxy, policy, "output.drevlo", "drevlo output");
  ProxySettings::Instance().Set(2, proxy.url, proxy.disabled);

  std::vector<std::string> hosts;
  ReadHosts(policy, response, "output.drevlo.hosts", hosts);
  settings.hosts.clear();
  for (const std::string& host : hosts) settings.hosts.push_back(WithDefaultPort(host));
  if (settings.hosts.empty()) {
    result = StatusCode::NoValidHostsProvided;
    NV_TRACE_SET(result);
  }

  PolicyLogging::ReadU32(policy, response, "output.drevlo.timeout", settings.timeoutSeconds, true);
  PolicyLogging::ReadU32(policy, response, "output.drevlo.bulk_max_size", settings.bulkMaxSize,
                         true);
  PolicyLogging::ReadS16(policy, response, "output.drevlo.compression_level",
                         settings.compressionLevel);
  PolicyLogging::ReadLinuxU32(policy, response, "advanced.drevlo.delay", settings.delaySeconds);
  return result;
}

}  // namespace PolicyOutputs

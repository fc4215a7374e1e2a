#include "Log.h"
#include "PolicyComms.h"
#include "PolicyLogging.h"
#include "PolicyTlsConfig.h"
#include "ProxySettings.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

constexpr uint32_t kMaxHosts = 5000;
constexpr uint32_t kDefaultBulkMaxSize = 1600;
constexpr uint32_t kDefaultScaleFactor = 4;
constexpr uint64_t kDefaultMaxResponseSize = 524288000;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

void Fail(StatusCode& result, StatusCode status) {
  NV_TRACE_SET(status);
  result = status;
}

// Events of this agent are larger than the ones the bulk size was chosen for.
uint32_t ScaleBulkSize(uint32_t size, uint32_t factor) {
  uint32_t scaled = size / factor;
  if (scaled == 0) return 1;
  if (scaled % 100 != 0) scaled += 100 - scaled % 100;
  return scaled;
}

}  // namespace

bool PolicyComms::NormalizeTrovexHost(std::string& host, const std::string& protocol) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty()) {
    NV_LOG(LogWarning, "Empty host provided, ignoring it");
    return false;
  }
  for (const char* scheme : {"http", "https"}) {
    if (!StartsWith(host, (std::string(scheme) + "://").c_str())) continue;
    if (protocol.empty() || protocol == scheme) return true;
    NV_LOG(LogWarning, "Protocol (%s) and host (%s) values conflict, ignoring host",
           protocol.c_str(), host.c_str());
    return false;
  }
  const std::string scheme = protocol.empty() ? "https" : protocol;
  if (scheme != "http" && scheme != "https") {
    NV_LOG(LogError, "Invalid protocol (%s), accepted values: http, https", scheme.c_str());
    return false;
  }
  host = scheme + "://" + host;
  return true;
}

StatusCode PolicyComms::ReadTrovexSettings(const Value::Map& policy, Value::Map& response,
                                           Comms::CommsSettings& output) {
  Comms::TrovexSettings& trovex = output.trovex;
  StatusCode result = StatusCode::Success;

  TlsConfig tls;
  const StatusCode tlsStatus = PolicyTlsConfig::Read(tls, policy, "output.trovex.ssl", response);
  if (tlsStatus != StatusCode::Success) Fail(result, tlsStatus);
  output.trovexTls = tls;

  ProxySlot proxy;
  ProxyConfig::Read(proxy, policy, "output.trovex", "output");
  ProxySettings::Instance().Set(ProxyKindOutput, proxy.url, proxy.disabled);

  output.maxTrovexResponseSize = kDefaultMaxResponseSize;
  PolicyLogging::ReadGlobalU64(policy, response, "limits.max_trovex_response_size",
                               output.maxTrovexResponseSize);
  PolicyLogging::ReadBool(policy, response, "inputs[0].policy.meta.serverless",
                          trovex.serverless, true);

  std::string protocol;
  PolicyLogging::ReadString(policy, response, "output.trovex.protocol", protocol, true);
  if (!protocol.empty() && protocol != "https" && protocol != "http")
    Fail(result, StatusCode::InvalidProtocol);

  trovex.hosts.clear();
  for (uint32_t index = 0; index < kMaxHosts; ++index) {
    std::string host;
    const std::string key = "output.trovex.hosts[" + std::to_string(index) + "]";
    if (PolicyLogging::ReadString(policy, response, key, host, index == 0) !=
        StatusCode::Success)
      break;
    if (NormalizeTrovexHost(host, protocol)) trovex.hosts.push_back(std::move(host));
  }
  if (result != StatusCode::InvalidProtocol && trovex.hosts.empty())
    Fail(result, StatusCode::NoValidHostsProvided);

  trovex.username.clear();
  PolicyLogging::ReadString(policy, response, "output.trovex.username", trovex.username, true);
  trovex.password.clear();
  PolicyLogging::ReadString(policy, response, "output.trovex.password", trovex.password, true);
  trovex.apiKey.clear();
  PolicyLogging::ReadString(policy, response, "output.trovex.api_key", trovex.apiKey, true);

  uint32_t bulk = kDefaultBulkMaxSize;
  if (PolicyLogging::ReadU32(policy, response, "output.trovex.bulk_max_size", bulk, true) ==
      StatusCode::Success) {
    if (bulk == 0) bulk = 1;
    uint32_t factor = kDefaultScaleFactor;
    PolicyLogging::ReadLinuxU32(policy, response, "advanced.trovex.bulk_max_size_scale_factor",
                                factor);
    if (factor != 0) {
      const uint32_t scaled = ScaleBulkSize(bulk, factor);
      NV_LOG(LogDebug,
             "Trovex bulk max size was scaled from %u to %u to account for larger Zivededi events",
             bulk, scaled);
      bulk = scaled;
    } else {
      NV_LOG(LogInfo, "Trovex bulk max size scaling disabled by advanced config");
    }
  }
  trovex.bulkMaxSize = bulk;

  trovex.delaySeconds = 30;
  PolicyLogging::ReadLinuxU32(policy, response, "advanced.trovex.delay", trovex.delaySeconds);
  trovex.timeoutSeconds = 60;
  PolicyLogging::ReadU32(policy, response, "output.trovex.timeout", trovex.timeoutSeconds, true);

  if (PolicyLogging::ReadLinuxBool(policy, response, "advanced.trovex.tls.verify_peer",
                                   output.trovexTls.verifyPeer, true) == StatusCode::Success)
    NV_LOG(LogInfo, "Advanced TLS peer verification override: %d", output.trovexTls.verifyPeer);
  if (PolicyLogging::ReadLinuxBool(policy, response, "advanced.trovex.tls.verify_hostname",
                                   output.trovexTls.verifyHostname, true) == StatusCode::Success)
    NV_LOG(LogInfo, "Advanced TLS hostname verification override: %d",
           output.trovexTls.verifyHostname);

  std::string ca;
  PolicyLogging::ReadLinuxString(policy, response, "advanced.trovex.tls.ca_cert", ca, true);
  if (!ca.empty()) {
    const StatusCode status = output.trovexTls.LoadCaBundle(ca);
    if (status != StatusCode::Success) {
      NV_LOG(LogError, "Failed to append advanced CA override: %s", StatusCode::GetName(status));
      Fail(result, status);
    } else {
      NV_LOG(LogInfo, "Advanced CA override");
    }
  }
  return result;
}

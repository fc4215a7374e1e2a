#include "HubrikConfig.h"

#include <cstdio>

#include "Log.h"
#include "PolicyConfig.h"
#include "PolicyLogging.h"
#include "PolicyTlsConfig.h"
#include "ProxySettings.h"
#include "Value.h"

namespace {

constexpr int kHubrikProxySource = 1;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

StatusCode HubrikConfig::Read(HubrikConfig& config, const Value::Map& policy,
                              Value::Map& response) {
  StatusCode result = StatusCode::Success;
  config.tls = TlsConfig();
  config.hosts.clear();
  config.accessApiKey.clear();

  std::string protocol = "https";
  PolicyLogging::ReadString(policy, response, "hubrik.protocol", protocol, true);
  std::string path;
  PolicyLogging::ReadString(policy, response, "hubrik.path", path, true);

  for (int n = 0;; ++n) {
    char key[48];
    snprintf(key, sizeof key, "hubrik.hosts[%d]", n);
    std::string host;
    if (PolicyLogging::ReadString(policy, response, key, host, false) != StatusCode::Success ||
        host.empty()) {
      break;
    }
    std::string url = StartsWith(host, "https://") || StartsWith(host, "http://")
                          ? host
                          : protocol + "://" + host;
    PolicyConfig::TrimTrailingSlashes(url);
    if (!path.empty()) {
      if (path.front() != '/') url += "/";
      url += path;
      PolicyConfig::TrimTrailingSlashes(url);
    }
    if (!url.empty()) config.hosts.push_back(std::move(url));
  }
  if (config.hosts.empty()) {
    NV_LOG(LogError, "Failed to read hubrik.hosts: No valid hosts");
    NV_TRACE_SET(StatusCode::NoValidHostsProvided);
    result = StatusCode::NoValidHostsProvided;
  }

  PolicyLogging::ReadString(policy, response, "hubrik.access_api_key", config.accessApiKey, true);

  TlsConfig tls;
  const StatusCode tlsStatus = PolicyTlsConfig::Read(tls, policy, "hubrik.ssl", response);
  if (tlsStatus != StatusCode::Success) {
    NV_LOG(LogError, "Failed to read hubrik.ssl options: %s", StatusCode::GetName(tlsStatus));
    NV_TRACE_SET(tlsStatus);
    result = tlsStatus;
  }
  config.tls = tls;

  ProxySlot proxy;
  ProxyConfig::Read(proxy, policy, "hubrik", "hubrik");
  ProxySettings::Instance().Set(kHubrikProxySource, proxy.url, proxy.disabled);

  std::string ca;
  PolicyLogging::ReadString(policy, response,
                            "inputs[0].policy.linux.advanced.artifacts.user.ca_cert", ca, true);
  if (!ca.empty() &&
      AddCaOverride(config.tls, ca, "Failed to append CA certificate for Hubrik: ") !=
          StatusCode::Success) {
    result = StatusCode::InvalidOrMalformedCACertificate;
  }
  return result;
}

StatusCode HubrikConfig::AddCaOverride(TlsConfig& tls, const std::string& pemOrPath,
                                       const char* errorPrefix) {
  const StatusCode added = tls.LoadCaBundle(pemOrPath);
  if (added == StatusCode::Success) return added;
  NV_LOG(LogError, "%s%s", errorPrefix, StatusCode::GetName(added));
  NV_TRACE_SET(StatusCode::InvalidOrMalformedCACertificate);
  return StatusCode::InvalidOrMalformedCACertificate;
}

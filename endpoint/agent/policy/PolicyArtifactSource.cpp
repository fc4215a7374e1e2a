#include <sys/stat.h>

#include <mutex>

#include "ArtifactSourceConfig.h"
#include "Buffer.h"
#include "CanonicalizePem.h"
#include "Certificates.h"
#include "Environment.h"
#include "File.h"
#include "HubrikConfig.h"
#include "Log.h"
#include "PolicyConfig.h"
#include "PolicyLogging.h"
#include "ProxySettings.h"
#include "Value.h"

namespace PolicyConfig {

const char* const kDefaultGlobalArtifactServerUrl = "https://artifacts.norvane.com";

namespace {

constexpr uint64_t kPublicKeyFileLimit = 1073741824;
constexpr int kGlobalProxySource = 3;
constexpr int kUserProxySource = 4;
constexpr const char* kGlobalPrefix = "inputs[0].policy.linux.advanced.artifacts.global";
constexpr const char* kUserPrefix = "inputs[0].policy.linux.advanced.artifacts.user";

struct SourceState {
  std::mutex backoffMutex;
  std::string hubrikApiKey;
  HubrikBackoff backoff;
  std::atomic<uint64_t> maxArtifactDownloadSize{kDefaultMaxArtifactDownloadSize};
};

SourceState& SourceStateOf() {
  static auto* state = new SourceState();
  return *state;
}

bool IsExistingFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// A PEM text, or the path of a PEM file, into its canonical form.
StatusCode ReadPublicKey(const std::string& text, std::string& publicKey) {
  std::string pem = text;
  if (IsExistingFile(text)) {
    Buffer content;
    if (File::ReadFileRaw(text, content, kPublicKeyFileLimit) != StatusCode::Success) {
      NV_LOG(LogError, "Failed tor read artifact public key override");
      publicKey.clear();
      return StatusCode::InvalidPublicKey;
    }
    pem.assign(reinterpret_cast<const char*>(content.GetData()), content.GetSize());
    publicKey = pem;
  }
  std::string canonical;
  const StatusCode status = CanonicalizePem::Canonicalize(pem, canonical);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to parse artifact public key override: %s",
           StatusCode::GetName(status));
    NV_TRACE_SET(StatusCode::InvalidPublicKey);
    return StatusCode::InvalidPublicKey;
  }
  publicKey = std::move(canonical);
  return StatusCode::Success;
}

void ReadProxy(const Value::Map& policy, const char* prefix, int source) {
  ProxySlot proxy;
  ProxyConfig::Read(proxy, policy, prefix, prefix);
  ProxySettings::Instance().Set(source, proxy.url, proxy.disabled);
}

}  // namespace

uint64_t MaxArtifactDownloadSize() { return SourceStateOf().maxArtifactDownloadSize.load(); }

HubrikBackoff GetHubrikBackoff() {
  std::lock_guard<std::mutex> hold(SourceStateOf().backoffMutex);
  return SourceStateOf().backoff;
}

void SetHubrikBackoff(const HubrikBackoff& backoff) {
  std::lock_guard<std::mutex> hold(SourceStateOf().backoffMutex);
  SourceStateOf().backoff = backoff;
}

StatusCode ReadArtifactManifestConfig(ArtifactSourceConfig& config, const Value::Map& policy,
                                      Value::Map& response) {
  StatusCode result = StatusCode::Success;
  config.tls = TlsConfig();
  config.baseUrls.clear();
  config.apiKey.clear();
  config.relativeUrl.clear();
  config.publicKey.clear();
  config.interval = 3600;
  config.manifestVersion = "latest";
  config.channel = "default";

  HubrikConfig hubrik;
  const StatusCode hubrikStatus = HubrikConfig::Read(hubrik, policy, response);
  if (hubrikStatus != StatusCode::Success) {
    NV_TRACE_SET(hubrikStatus);
    result = hubrikStatus;
  }
  SourceState& state = SourceStateOf();
  {
    std::lock_guard<std::mutex> hold(state.backoffMutex);
    if (hubrik.accessApiKey != state.hubrikApiKey) {
      if (!state.hubrikApiKey.empty()) {
        NV_LOG(LogInfo, "Canceling hubrik backoff due to api key change");
      }
      state.backoff = HubrikBackoff();
    }
    state.hubrikApiKey = hubrik.accessApiKey;
  }
  uint64_t maxSize = kDefaultMaxArtifactDownloadSize;
  PolicyLogging::ReadGlobalU64(policy, response, "limits.max_artifact_download_size", maxSize);
  state.maxArtifactDownloadSize.store(maxSize);

  const char* label = nullptr;
  const std::string version = Environment::GetVersion();
  if (config.kind == 1) {
    label = "global";
    const std::string prefix = std::string(kGlobalPrefix) + ".";
    std::string baseUrl;
    PolicyLogging::ReadString(policy, response, prefix + "base_url", baseUrl, true);
    if (!baseUrl.empty()) {
      config.baseUrlConfigured = true;
    } else {
      baseUrl = kDefaultGlobalArtifactServerUrl;
    }
    if (baseUrl != kDefaultGlobalArtifactServerUrl) config.customized = true;
    TrimTrailingSlashes(baseUrl);
    config.baseUrls.push_back(baseUrl);
    PolicyLogging::ReadString(policy, response, "inputs[0].policy.global_manifest_version",
                              config.manifestVersion, true);
    PolicyLogging::ReadString(policy, response, prefix + "manifest_relative_url",
                              config.relativeUrl, true);
    if (config.manifestVersion == "latest") {
      if (!config.relativeUrl.empty()) {
        config.customized = true;
      } else {
        config.relativeUrl = "/downloads/endpoint/manifest/artifacts-" + version + ".zip";
      }
    } else {
      config.customized = true;
      if (!config.relativeUrl.empty()) {
        NV_LOG(LogError,
               "Manifest relative URL is overriden in advanced policy but artifacts are pinned "
               "to %s, ignoring the override",
               config.manifestVersion.c_str());
      }
      config.relativeUrl = "/downloads/endpoint/manifest/snapshot/" + config.manifestVersion +
                           "/artifacts-" + version + ".zip";
    }
    Certificates::AppendSystemRoots();
    config.tls.verifyPeer = true;
    std::string ca;
    PolicyLogging::ReadString(policy, response, prefix + "ca_cert", ca, true);
    if (!ca.empty()) {
      config.customized = true;
      const StatusCode added = HubrikConfig::AddCaOverride(
          config.tls, ca, "Failed to add CA override for global artifacts: ");
      if (added != StatusCode::Success) result = added;
    }
    PolicyLogging::ReadString(policy, response, prefix + "channel", config.channel, true);
    ReadProxy(policy, kGlobalPrefix, kGlobalProxySource);
  } else if (config.kind == 2) {
    label = "user";
    config.tls = hubrik.tls;
    config.apiKey = hubrik.accessApiKey;
    config.baseUrls = hubrik.hosts;
    ReadProxy(policy, kUserPrefix, kUserProxySource);
  } else {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }

  const std::string prefix = std::string(config.kind == 1 ? kGlobalPrefix : kUserPrefix) + ".";
  std::string publicKey;
  PolicyLogging::ReadString(policy, response, prefix + "public_key", publicKey, true);
  if (!publicKey.empty()) {
    config.customized = true;
    const StatusCode read = ReadPublicKey(publicKey, config.publicKey);
    if (read != StatusCode::Success) result = read;
  }
  if (PolicyLogging::ReadU32(policy, response, prefix + "interval", config.interval, true) !=
      StatusCode::Success) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
  }
  if (config.interval != 3600) config.customized = true;

  NV_LOG(LogInfo, "Read %s artifacts manifest config:", label);
  for (size_t i = 0; i < config.baseUrls.size(); ++i) {
    NV_LOG(LogInfo, "    Base URL[%zu]       :%s", i, config.baseUrls[i].c_str());
  }
  NV_LOG(LogInfo, "    Relative URL   :%s", config.relativeUrl.c_str());
  NV_LOG(LogInfo, "    Public Key Set :%s", config.publicKey.empty() ? "false" : "true");
  NV_LOG(LogInfo, "    API Key Set    :%s", config.apiKey.empty() ? "false" : "true");
  NV_LOG(LogDebug, "    Max artifact download size: %lu",
         static_cast<unsigned long>(state.maxArtifactDownloadSize.load()));
  if (config.kind == 1) {
    NV_LOG(LogInfo, "    Channel        :%s", config.channel.c_str());
    NV_LOG(LogDebug, "    Default configuration: %s", config.customized ? "false" : "true");
  }
  NV_LOG(LogInfo, "    TLS:");
  for (const std::string& line : config.tls.Describe()) NV_LOG(LogInfo, "        %s", line.c_str());
  return result;
}

}  // namespace PolicyConfig

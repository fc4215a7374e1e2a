#include "ArtifactManager.h"
#include "Environment.h"
#include "HttpLib.h"
#include "Log.h"
#include "ProxySettings.h"
#include "StringLib.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

constexpr uint64_t kCloudApiResponseLimit = 10485760;

// "https://host:port/rest" into "https://host:port" and "/rest"; false without a host part
// followed by a path. Only web schemes: the transport would also open local files.
bool SplitCloudManifestPath(const std::string& url, std::string& base, std::string& path) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const std::string name = url.substr(0, scheme);
  if (name != "https" && name != "http") return false;
  const size_t slash = url.find('/', scheme + 3);
  if (slash == std::string::npos || slash == scheme + 3) return false;
  base = url.substr(0, slash);
  path = url.substr(slash);
  return true;
}

StatusCode AskCloudManifestApi(const ArtifactManager::CloudApiRequest& request,
                               const std::string& userAgent,
                               const std::shared_ptr<WaitEvent>& cancel,
                               HttpClient::ResponseInfo& response) {
  if (request.clusterId.empty() || request.agentId.empty()) {
    NV_RETURN_TRACED(StatusCode::RequestedFeatureIsNotConfigured);
  }
  if (request.baseUrl.empty()) NV_RETURN_TRACED(StatusCode::InvalidUrl);
  // The API is trusted through the system CAs only; the global source's CA does not apply.
  TlsConfig tls;
  if (!request.extraCaPem.empty()) {
    const StatusCode loaded = tls.LoadCaBundle(request.extraCaPem);
    if (loaded != StatusCode::Success) NV_RETURN_TRACED(loaded);
  }
  Value::Map body;
  body.SetString("endpoint_version", Environment::GetVersion());
  body.SetString("os_type", "linux");
  body.SetString("release_channel", request.channel.empty() ? "default" : request.channel);
  auto client = HttpClientFactory::Create();
  const HttpClient::HeaderMap headers = {{"X-Norvane-Cluster-ID", request.clusterId},
                                         {"X-Norvane-Zivededi-ID", request.agentId}};
  StatusCode status = client->Configure({request.baseUrl}, tls, HttpCredentials(),
                                        ProxyKindGlobalArtifacts, headers, userAgent, 300);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  client->SetCancelEvent(cancel);
  client->SetResponseLimit(kCloudApiResponseLimit);
  client->SetDescription("Checking cloud API if new artifacts manifest is available", 1);
  status = client->MakeRequest(HttpLib::Post,
                               {"/v1/manifest", "", body.ToJson(), "application/json"}, response);
  if (status == StatusCode::TooBig) {
    NV_LOG(LogError, "Artifact manifest cloud API lookup returned too much data");
  }
  return status;
}

}  // namespace

StatusCode ArtifactManager::QueryManifestCloudApi(std::string& manifestType,
                                                  std::string& manifestPath) {
  HttpClient::ResponseInfo response;
  StatusCode status = AskCloudManifestApi(cloudApiRequest(), GetUserAgent(), stop_, response);
  if (status == StatusCode::Success) {
    const std::string text = StringLib::ReplaceNonAscii(response.body);
    if (response.httpCode >= 200 && response.httpCode <= 299) {
      Value::Map answer;
      std::string type, path;
      if (answer.ParseJson(text, false) != StatusCode::Success ||
          answer.GetString("manifest_type", type) != StatusCode::Success ||
          answer.GetString("manifest_path", path) != StatusCode::Success || type.empty() ||
          path.empty()) {
        NV_LOG(LogError, "Artifacts manifest cloud API returned bad response: %s", text.c_str());
        status = StatusCode::CouldNotCreateAValidResponse;
      } else {
        manifestType = type;
        manifestPath = path;
      }
    } else {
      NV_LOG(LogError, "Failure HTTP code: %ld", static_cast<long>(response.httpCode));
      if (!response.headers.empty() || !text.empty()) {
        NV_LOG(LogError, "Message: [%s] %s", StringLib::ReplaceNonAscii(response.headers).c_str(),
               text.c_str());
      }
      status = StatusCode::HttpNon200;
    }
  }
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to check for global artifacts manifest cloud API: %s",
           StatusCode::GetName(status));
  }
  return status;
}

StatusCode ArtifactManager::AssignManifestType(bool& switched, bool& checked,
                                               bool& newAvailable) {
  switched = false;
  if (!useCloudManifestApi) {
    SetManifestType("stable");
  } else {
    std::string type, path, base, relative;
    if (QueryManifestCloudApi(type, path) == StatusCode::Success &&
        SplitCloudManifestPath(path, base, relative)) {
      NV_LOG(LogDebug, "Manifest Cloud API assigned artifacts manifest type: %s", type.c_str());
      WriteLocked hold(lock_);
      switched = manifestType_ == "stable" && type != "stable";
      manifestType_ = type;
      cloudBaseUrl_ = base;
      cloudPath_ = relative;
    } else {
      NV_LOG(LogDebug,
             "Manifest Cloud API failed, checking directly for update from current artifact "
             "manifest type: %s",
             GetManifestType().c_str());
    }
  }
  return CheckForNewManifest(checked, newAvailable);
}

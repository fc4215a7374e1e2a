#include <regex>

#include "ArtifactManager.h"
#include "CompressLib.h"
#include "HttpLib.h"
#include "Log.h"
#include "TraceStatus.h"
#include "ProxySettings.h"
#include "StringLib.h"

namespace {

constexpr uint64_t kManifestResponseLimit = 10485760;

struct ManifestRequest {
  std::shared_ptr<HttpClient> client;
  std::string path;
};

// The client for the manager's manifest type: the source's base URLs and relative URL while
// stable, the location the cloud assigned otherwise. InvalidUrl without a usable base URL or path.
StatusCode PrepareManifestRequest(ArtifactManager& manager, const ArtifactSourceConfig& source,
                                  const std::shared_ptr<WaitEvent>& cancel, ManifestRequest& out) {
  std::vector<std::string> baseUrls = source.baseUrls;
  std::string path = source.relativeUrl;
  if (manager.GetManifestType() != "stable") {
    std::string cloudBase;
    manager.GetCloudManifestLocation(cloudBase, path);
    baseUrls = {cloudBase};
  }
  if (baseUrls.empty() || baseUrls.front().empty() || path.empty()) {
    NV_RETURN_TRACED(StatusCode::InvalidUrl);
  }
  out.client = HttpClientFactory::Create();
  HttpCredentials credentials;
  credentials.apiKey = source.apiKey;
  const StatusCode status = out.client->Configure(baseUrls, source.tls, credentials,
                                                  ProxyKindGlobalArtifacts,
                                                  manager.ExtraHeaders(kGlobalArtifacts),
                                                  manager.GetUserAgent(), 300);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  out.client->SetCancelEvent(cancel);
  out.client->SetResponseLimit(kManifestResponseLimit);
  out.path = path;
  return StatusCode::Success;
}

}  // namespace

StatusCode ArtifactManager::EtagFromHeaders(const std::string& headers, std::string& etag) {
  if (headers.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  static const std::regex pattern(R"re(etag:\s*"([\S+]+)"\s+)re", std::regex::icase);
  size_t start = 0;
  while (start <= headers.size()) {
    size_t end = headers.find('\n', start);
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(start, end - start);
    std::smatch match;
    if (std::regex_search(line, match, pattern) && match.size() == 2) {
      etag = match[1].str();
      return StatusCode::Success;
    }
    start = end + 1;
  }
  NV_RETURN_TRACED(StatusCode::NotFound);
}

StatusCode ArtifactManager::DownloadManifest(Buffer& manifest, Buffer& signature,
                                             std::string& etag) {
  ArtifactSourceConfig source(kGlobalArtifacts);
  StatusCode status = sourceConfig(kGlobalArtifacts, source);
  ManifestRequest request;
  if (status == StatusCode::Success) {
    status = PrepareManifestRequest(*this, source, stop_, request);
  }
  if (status != StatusCode::Success) return status;
  request.client->SetDescription("Downloading artifacts manifest", 1);
  HttpClient::ResponseInfo response;
  status = request.client->MakeRequest(HttpLib::Get, {request.path, "", "", ""}, response);
  if (status == StatusCode::TooBig) {
    NV_LOG(LogError, "Artifact manifest lookup returned too much data");
  }
  if (status != StatusCode::Success) return status;
  if (response.httpCode < 200 || response.httpCode > 299) {
    NV_LOG(LogError, "Failure HTTP code: %ld", static_cast<long>(response.httpCode));
    if (!response.body.empty()) {
      NV_LOG(LogError, "Message: %s", StringLib::ReplaceNonAscii(response.body).c_str());
    }
    return StatusCode::HttpNon200;
  }
  if (response.body.empty()) NV_RETURN_TRACED(StatusCode::InvalidState);
  std::string found;
  status = EtagFromHeaders(response.headers, found);
  if (status != StatusCode::Success) return status;
  CompressLib::BufferList manifests, signatures;
  status = CompressLib::ZipExtractFromBuffer(response.body.data(), response.body.size(),
                                             "manifest.json", manifests);
  if (status == StatusCode::Success) {
    status = CompressLib::ZipExtractFromBuffer(response.body.data(), response.body.size(),
                                               "manifest.sig", signatures);
  }
  if (status != StatusCode::Success) return status;
  if (manifests.size() != 1 || signatures.size() != 1) NV_RETURN_TRACED(StatusCode::NotFound);
  manifest = *manifests.front();
  signature = *signatures.front();
  etag = found;
  return StatusCode::Success;
}

StatusCode ArtifactManager::CheckForNewManifest(bool& checked, bool& newAvailable) {
  checked = false;
  newAvailable = false;
  const std::string type = GetManifestType();
  std::shared_ptr<ArtifactSet> installed;
  std::string current;
  bool validSet = false;
  if (GetSet(installed, kGlobalArtifacts) == StatusCode::Success) {
    validSet = ValidateInstalled(installed);
    ReadLocked hold(installed->lock);
    if (installed->manifestType == type) {
      current = installed->etag;
    }
  }
  ArtifactSourceConfig source(kGlobalArtifacts);
  StatusCode status = sourceConfig(kGlobalArtifacts, source);
  ManifestRequest request;
  if (status == StatusCode::Success) {
    status = PrepareManifestRequest(*this, source, stop_, request);
  }
  HttpClient::ResponseInfo response;
  if (status == StatusCode::Success) {
    request.client->SetDescription("Checking if new artifacts manifest is available", 1);
    status = request.client->MakeRequest(HttpLib::Head, {request.path, "", "", ""}, response);
    if (status == StatusCode::TooBig) {
      NV_LOG(LogError, "Artifact manifest lookup returned too much data");
    }
  }
  if (status == StatusCode::Success && (response.httpCode < 200 || response.httpCode > 299)) {
    NV_LOG(LogError, "Failure HTTP code: %ld", static_cast<long>(response.httpCode));
    status = StatusCode::HttpNon200;
  }
  std::string found;
  if (status == StatusCode::Success) {
    status = EtagFromHeaders(response.headers, found);
    // Without a set that could be kept, an answer that names no usable ETag is worth a download.
    if (status != StatusCode::Success && !validSet) {
      checked = true;
      newAvailable = true;
      return StatusCode::Success;
    }
  }
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to check for global artifacts manifest: %s",
           StatusCode::GetName(status));
    return status;
  }
  checked = true;
  newAvailable = current.empty() || current != found || !validSet;
  if (newAvailable) {
    NV_LOG(LogInfo, "Current artifact etag [%s] does not match new etag [%s]", current.c_str(),
           found.c_str());
  }
  return StatusCode::Success;
}

bool ArtifactManager::GlobalArtifactsUpToDate() {
  std::shared_ptr<ArtifactSet> installed;
  if (GetSet(installed, kGlobalArtifacts) != StatusCode::Success) return false;
  ReadLocked hold(installed->lock);
  return !installed->etagRefused;
}

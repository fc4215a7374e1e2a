#include <sys/stat.h>

#include "ArtifactIdentifiers.h"
#include "ArtifactManager.h"
#include "File.h"
#include "Hash.h"
#include "HttpLib.h"
#include "Log.h"
#include "TraceStatus.h"
#include "PolicyConfig.h"
#include "ProxySettings.h"

namespace {

bool ArtifactPathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Replaces target by a copy of source unless they are the same file, then checks it.
StatusCode TakeLocalCopy(const std::string& source, Artifact& artifact) {
  const std::string target = artifact.GetFilePath();
  if (source != target) {
    if (ArtifactPathExists(target)) File::Remove(target);
    const StatusCode status = File::Copy(source, target, false);
    if (status != StatusCode::Success) return status;
  }
  return artifact.ValidateFile();
}

std::string AsciiOnly(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) > 0x7f) c = '?';
  }
  return text;
}

}  // namespace

HttpClient::HeaderMap ArtifactManager::ExtraHeaders(int32_t kind) const {
  HttpClient::HeaderMap headers;
  if (InQaMode()) headers["X-Norvane-QA"] = "true";
  if (kind == kUserArtifacts) headers["Norvane-Api-Version"] = "2023-06-01";
  return headers;
}

void ArtifactManager::TakeUserBackoff() {
  std::lock_guard<std::mutex> hold(backoffMutex_);
  if (backoffFailures < backoffSteps + 1) ++backoffFailures;
  const uint64_t delay = backoffFailures < backoffSteps
                             ? backoffMaxDelayMs >> (backoffSteps - backoffFailures)
                             : backoffMaxDelayMs;
  const uint64_t now = monotonicMs();
  backoffDeadlineMs = now + delay;
  NV_LOG(LogInfo,
         "Will not attempt to download user artifacts for %llu more seconds due to 400-499 HTTP "
         "response",
         static_cast<unsigned long long>((backoffDeadlineMs - now) / 1000));
}

StatusCode ArtifactManager::InitializeArtifact(
    const std::shared_ptr<ArtifactSet>& set, const std::shared_ptr<Artifact>& artifact,
    const std::shared_ptr<const ArtifactManifestEntry>& entry) {
  std::string directory;
  {
    ReadLocked hold(set->lock);
    directory = set->currentDirectory;
  }
  struct stat info {};
  if (directory.empty() || stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  {
    WriteLocked hold(artifact->lock);
    artifact->directory = directory;
    artifact->entry = entry;
  }
  const std::string& identifier = entry->identifier;
  const int32_t kind = Artifacts::GetKind(identifier);
  std::string permanent;
  if (kind == kGlobalArtifacts) {
    permanent = Artifacts::StateArtifactsDirectory() + "global-artifacts/" + identifier;
  } else if (kind == kUserArtifacts) {
    permanent = Artifacts::CacheArtifactsDirectory() + "user-artifacts/" + identifier;
  } else {
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  }
  std::shared_ptr<Artifact> installed;
  std::shared_ptr<ArtifactSet> current;
  if (GetSet(current, kind) == StatusCode::Success) {
    ReadLocked hold(current->lock);
    const auto found = current->artifacts.find(identifier);
    if (found != current->artifacts.end()) installed = found->second;
  }
  bool same = false;
  std::string installedPath;
  if (installed) {
    ReadLocked hold(installed->lock);
    same = installed->entry && *installed->entry == *entry;
    if (installed->entry) installedPath = installed->directory + identifier;
  }
  bool good = false;
  if (same && !installedPath.empty() && ArtifactPathExists(installedPath)) {
    good = TakeLocalCopy(installedPath, *artifact) == StatusCode::Success;
  }
  if (!good && ArtifactPathExists(permanent)) {
    good = TakeLocalCopy(permanent, *artifact) == StatusCode::Success;
  }
  if (!good) {
    NV_LOG(LogDebug, "Artifact %s does not already exist or failed validation, attempting download",
           identifier.c_str());
    if (kind == kUserArtifacts) {
      std::lock_guard<std::mutex> hold(backoffMutex_);
      if (backoffDeadlineMs != 0 && backoffDeadlineMs >= monotonicMs()) {
        NV_LOG(LogInfo, "Aborting attempt to download user artifact because of backoff");
        return StatusCode::Canceled;
      }
    }
    Buffer bytes;
    StatusCode status = StatusCode::Success;
    bool backedOff = false;
    for (;;) {
      bool retry = false, clientError = false;
      status = DownloadArtifacts(entry->relativeUrl, identifier, bytes, retry, clientError);
      if (status != StatusCode::Success) NV_TRACE_SET(status);
      if (clientError && kind == kUserArtifacts && !backedOff) {
        TakeUserBackoff();
        backedOff = true;
      }
      if (!retry) break;
    }
    if (status != StatusCode::Success) return status;
    if (kind == kUserArtifacts) {
      std::lock_guard<std::mutex> hold(backoffMutex_);
      if (backoffDeadlineMs != 0) {
        NV_LOG(LogInfo, "Canceling hubrik backoff due to successful connection");
      }
      backoffFailures = 0;
      backoffDeadlineMs = 0;
    }
    DigestSet digests;
    status = Hash::ComputeDigests(bytes.GetData(), bytes.GetSize(), digests, false, false, true);
    if (status != StatusCode::Success) return status;
    if (!Artifacts::SameDigest(digests.sha256, entry->encodedSha256)) {
      NV_RETURN_TRACED(StatusCode::HashMismatch);
    }
    const std::string path = artifact->GetFilePath();
    if (ArtifactPathExists(path)) File::Remove(path);
    status = File::WriteFile(path, bytes);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  }
  NV_LOG(LogInfo, "Artifact %s successfully initialized", identifier.c_str());
  WriteLocked hold(artifact->lock);
  artifact->loaded = true;
  return StatusCode::Success;
}

StatusCode ArtifactManager::DownloadArtifacts(const std::string& relativeUrl,
                                              const std::string& identifier, Buffer& out,
                                              bool& retry, bool& clientError) {
  clientError = false;
  retry = false;
  const int32_t kind = Artifacts::GetKind(identifier);
  const bool required = Artifacts::IsRequired(identifier);
  const auto failed = [&](StatusCode status) {
    if (required) {
      NV_LOG(LogError, "Failed to download artifact %s - %s", identifier.c_str(),
             StatusCode::GetName(status));
    } else {
      NV_LOG(LogDebug, "Failed to download optional artifact %s - %s", identifier.c_str(),
             StatusCode::GetName(status));
    }
    return status;
  };
  ArtifactSourceConfig source(kind);
  StatusCode status = sourceConfig(kind, source);
  if (status != StatusCode::Success) return failed(status);
  if (relativeUrl.empty() || source.baseUrls.empty()) return failed(StatusCode::InvalidUrl);
  const uint32_t index = kind == kUserArtifacts ? userBaseIndex_.load() : 0;
  if (index >= source.baseUrls.size()) return failed(StatusCode::InvalidState);
  auto client = HttpClientFactory::Create();
  HttpCredentials credentials;
  credentials.apiKey = source.apiKey;
  const uint64_t proxy = kind == kGlobalArtifacts ? ProxyKindGlobalArtifacts
                         : kind == kUserArtifacts ? ProxyKindUserArtifacts
                                                  : ProxyKindDefault;
  status = client->Configure({source.baseUrls[index]}, source.tls, credentials, proxy,
                             ExtraHeaders(kind),
                             kind == kGlobalArtifacts ? GetUserAgent() : std::string(), 300);
  if (status != StatusCode::Success) return failed(status);
  client->SetCancelEvent(stop_);
  client->SetDescription("Downloading artifact " + identifier, 1);
  client->SetResponseLimit(PolicyConfig::MaxArtifactDownloadSize());
  HttpClient::ResponseInfo response;
  status = client->MakeRequest(HttpLib::Get, {relativeUrl, "", "", ""}, response);
  const int64_t code = response.httpCode;
  if (status == StatusCode::TooBig) {
    NV_LOG(LogError, "%s artifact lookup returned too much data",
           kind == kGlobalArtifacts ? "Global" : "User");
    clientError = code >= 400 && code <= 499;
  } else if (status == StatusCode::Success && code >= 200 && code <= 299) {
    if (response.body.empty()) {
      status = StatusCode::DownloadFailed;
    } else {
      out.Assign(response.body.data(), response.body.size());
      return StatusCode::Success;
    }
  } else if (status == StatusCode::Success) {
    clientError = code >= 400 && code <= 499;
    NV_LOG(LogError, "%s", HttpLib::StatusText(code).c_str());
    if (!response.body.empty()) {
      NV_LOG(LogError, "Message: %s", AsciiOnly(response.body).c_str());
    }
    status = StatusCode::HttpNon200;
  }
  if (status != StatusCode::Success && status != StatusCode::HttpNon200 &&
      status != StatusCode::DownloadFailed && status != StatusCode::CertificateVerificationFailed &&
      response.transferCode != 0) {
    status = StatusCode::CURLError;
  }
  if (kind == kUserArtifacts) {
    const uint32_t next = static_cast<uint32_t>((index + 1) % source.baseUrls.size());
    userBaseIndex_ = next;
    retry = next != 0;
  }
  return failed(status);
}

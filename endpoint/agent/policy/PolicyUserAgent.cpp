#include <cstdio>
#include <memory>
#include <string>

#include "AgentGlobals.h"
#include "Environment.h"
#include "Hash.h"
#include "Log.h"
#include "ParsedPolicy.h"
#include "PolicyConfig.h"
#include "PolicyHooks.h"

namespace PolicyConfig {
namespace {

std::string Platform() {
  const std::string& architecture = Environment::GetArchitecture();
  if (architecture == "x86_64") return "amd64";
  if (architecture == "aarch64") return "arm64";
  return architecture;
}

// Empty when a digest cannot be made; the failure is traced.
std::string Sha1Of(const std::string& text) {
  DigestSet digests;
  const StatusCode status =
      Hash::ComputeDigests(text.data(), text.size(), digests, true, true, true);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return std::string();
  }
  return digests.sha1;
}

std::string BuildUserAgent(const ParsedPolicy& parsed) {
  ArtifactSourceConfig user(kUserArtifacts);
  {
    ReadLocked hold(parsed.lock);
    user = parsed.userArtifactSource;
  }
  std::string joined;
  for (const std::string& url : user.baseUrls) joined += url;
  if (joined.empty()) {
    NV_TRACE_SET(StatusCode::InvalidState);
    return std::string();
  }
  const std::string h1 = Sha1Of(joined);
  if (h1.empty()) return std::string();
  const std::string agentId = AgentGlobals::Instance().AgentId.Get();
  if (agentId.empty()) {
    NV_TRACE_SET(StatusCode::InvalidState);
    return std::string();
  }
  const std::string h2 = Sha1Of(h1 + agentId);
  if (h2.empty()) return std::string();
  std::string license;
  bool cloud = false;
  {
    ReadLocked hold(parsed.lock);
    license = parsed.license;
  }
  {
    ReadLocked hold(parsed.lock);
    cloud = parsed.cloud;
  }
  if (cloud) license = "cloud[" + license + "]";
  std::string os = AgentGlobals::Instance().OsFull.Get();
  if (os.empty()) os = "unavailable";
  return "NorvaneEndpoint " + Environment::GetVersion() + " " + h1 + "/" + h2 + " " + license +
         " (linux; " + Platform() + "; " + os + ")";
}

}  // namespace

void SetArtifactUserAgent(const ParsedPolicy& parsed,
                          const std::shared_ptr<ArtifactsPort>& artifactManager) {
  if (artifactManager == nullptr) {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    return;
  }
  artifactManager->SetUserAgent(BuildUserAgent(parsed));
}

}  // namespace PolicyConfig

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ArtifactMap.h"
#include "StatusCode.h"

namespace Value {
class Map;
}


enum ArtifactKind : int32_t { kGlobalArtifacts = 1, kUserArtifacts = 2 };

// The artifact manager as the policy application uses it.
class ArtifactsPort {
 public:
  virtual ~ArtifactsPort() = default;
  // NotFound when no set of that kind is loaded.
  virtual StatusCode CheckAvailability(std::string& manifestVersion, ArtifactMap& artifacts,
                                       int32_t kind, std::string& manifestType) = 0;
  virtual bool HasGlobalSet() = 0;
  // Loads the installed or built-in global artifacts.
  virtual StatusCode InitializeDefaults(const std::string& publicKey) = 0;
  // Downloads the artifacts the manifest names and installs them as the user set: DownloadFailed,
  // CURLError, CertificateVerificationFailed or HttpNon200 when the download fails.
  virtual StatusCode InitializeFromManifest(const std::string& manifestJson) = 0;
  // Removes the installed user set; `existed` says whether there was one.
  virtual StatusCode RemoveUserSet(bool& existed) = 0;
  // Downloads, verifies and installs the global manifest and its set.
  virtual StatusCode UpdateGlobalSet(const std::string& publicKey,
                                     const std::string& manifestVersion) = 0;
  virtual std::string GetSnapshot() = 0;
  virtual std::string GetManifestType() = 0;
  // An empty text makes the next manifest check download the manifest again.
  virtual void SetGlobalEtag(const std::string& etag) = 0;
  // Has the manifest monitor check the global artifacts now.
  virtual void WakeManifestMonitor() {}
  // The manifest monitor runs while the policy component does; Stop joins it.
  virtual StatusCode StartMonitor() { return StatusCode::Success; }
  virtual void StopMonitor() {}
  // Ends the running downloads with Canceled; the policy component's stop calls it first.
  virtual void CancelDownloads() {}
  // Removes the staged global artifacts, which never outlive the policy component.
  virtual void CleanupStaged() {}
  // The content of a loaded artifact, user set first; NotFound when neither set holds it.
  virtual StatusCode FindArtifact(const std::string& name, std::string& content);
  // The user agent of manifest and artifact requests; empty leaves the HTTP client's own.
  void SetUserAgent(const std::string& text);
  std::string GetUserAgent() const;

 private:
  mutable std::mutex userAgentMutex_;
  std::string userAgent_;
};

// The policy core before the service set its artifact manager: nothing is installed and
// nothing can be downloaded, each lookup answering InvalidState.
class NoArtifactManager : public ArtifactsPort {
 public:
  StatusCode CheckAvailability(std::string&, ArtifactMap&, int32_t, std::string&) override {
    return StatusCode::InvalidState;
  }
  bool HasGlobalSet() override { return false; }
  StatusCode InitializeDefaults(const std::string&) override { return StatusCode::InvalidState; }
  StatusCode InitializeFromManifest(const std::string&) override {
    return StatusCode::InvalidState;
  }
  StatusCode RemoveUserSet(bool& existed) override {
    existed = false;
    return StatusCode::Success;
  }
  StatusCode UpdateGlobalSet(const std::string&, const std::string&) override {
    return StatusCode::InvalidState;
  }
  std::string GetSnapshot() override { return std::string(); }
  std::string GetManifestType() override { return "stable"; }
  void SetGlobalEtag(const std::string&) override {}
  StatusCode FindArtifact(const std::string&, std::string&) override {
    return StatusCode::InvalidState;
  }
};

// The waits of the policy core, as counts and steps so that tests can shorten them.
struct PolicyTimings {
  uint32_t connectivityStepMs = 1000;
  uint32_t userDownloadAttempts = 10;
  uint32_t userDownloadPauseMs = 1000;
  uint32_t reloadPeriodSeconds = 300;
};

// What the policy core needs of the service around it; the service main fills these before
// the policy component starts. An empty hook does nothing and reads as absent.
struct PolicyHooks {
  // The stored configuration (the configuration vault).
  std::function<StatusCode(Value::Map& document)> loadStoredConfig;
  // The agent channel's verification key (DER SubjectPublicKeyInfo); empty before a
  // configuration with a key was accepted.
  std::function<std::string()> verificationKey;
  // Hands a finished document to output.
  std::function<void(const Value::Map& document)> enqueueDocument;
  // Asks the metadata component for an off-schedule send (1: policy change).
  std::function<void(int32_t reason)> requestMetadataSend;
  // Whether the connection to the management agent is up.
  std::function<bool()> agentConnected;
  // Whether the service is stopping.
  std::function<bool()> serviceStopping;
  // The test mode's reload period in seconds; 0 keeps the default.
  std::function<uint32_t()> testModeReloadSeconds;
  // Whether the kernel supports host isolation; absent reads the process-wide switch.
  std::function<bool()> hostIsolationSupported;
  // Whether the agent runs in a Kubernetes pod; absent asks the environment.
  std::function<bool()> inKubernetes;
  // The agent's state directory, ending in "/".
  std::function<std::string()> stateDirectory;
  std::shared_ptr<ArtifactsPort> artifacts = std::make_shared<NoArtifactManager>();
  PolicyTimings timings;
};

namespace PolicyConfig {

void SetHooks(PolicyHooks hooks);
// The Kubernetes hook, or the environment when it is empty.
bool RunsInKubernetes();
// A copy, taken once per application.
PolicyHooks GetHooks();

}  // namespace PolicyConfig

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ArtifactSourceConfig.h"
#include "PolicySection.h"
#include "RwLock.h"
#include "StatusCode.h"
#include "Value.h"

// The policy being applied or applied last: identity, metadata, switches, artifact sources, the
// document as delivered, the response the parse and the application fill, and one section
// reader per component. `lock` guards every field; the parse and Reset hold it for writing.
class ParsedPolicy {
 public:
  ParsedPolicy();
  ParsedPolicy(const ParsedPolicy&) = delete;
  ParsedPolicy& operator=(const ParsedPolicy&) = delete;

  // Back to the state of a new ParsedPolicy, with fresh default readers.
  void Reset();

  // InvalidParameter for an empty name, NotFound for a name without a reader; `out` is left as
  // it was on failure.
  StatusCode GetSectionCopy(const std::string& name,
                            std::shared_ptr<const PolicySection>& out) const;
  // UnexpectedFailure for a kind other than 1 or 2, `out` unchanged.
  StatusCode GetArtifactSourceConfig(int32_t kind, ArtifactSourceConfig& out) const;
  std::string GetGlobalManifestVersion() const;
  std::string GetGlobalPublicKey() const;
  std::string GetGlobalChannel() const;
  std::string GetId() const;
  bool IsParsed() const;
  // True unless telemetry and all five cloud features are allowed.
  bool IsTelemetryRestricted() const;

  mutable RwLock lock;
  std::map<std::string, std::unique_ptr<PolicySection>> sections;
  std::string policyVersion, configVersion, id, name, license;
  bool cloud = false, serverless = false;
  std::string licenseUuid, clusterUuid, clusterName;
  bool billable = false;
  uint32_t connectionDelay = 0;
  std::string userManifestJson;
  ArtifactSourceConfig globalArtifactSource{1};
  ArtifactSourceConfig userArtifactSource{2};
  Value::Map document;
  Value::Map response;
  bool parsed = false;
  bool requireUserArtifacts = true;
  bool eventFilterDefault = false;
  bool diagnosticEnabled = true;
  std::atomic<bool> globalTelemetryEnabled{false};
  // The cloud-feature set, in the order of the feature names.
  std::atomic<bool> cloudFeatures[5] = {};

 private:
  void ResetLocked();
  void CreateSectionReaders();
};

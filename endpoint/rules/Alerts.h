#pragma once

#include <cstdint>
#include <string>

#include "Artifacts.h"
#include "MemoryScanRuleState.h"
#include "StatusCode.h"

class PolicyAlerts;
namespace Value {
class Map;
}

struct MemoryScanRulesConfig {
  bool enabled = false;
  std::string artifactName;
  std::string ruleSetName;
  std::string scanContext = "memory";
  int32_t policyAction = 22;

  static MemoryScanRulesConfig Production(bool enabled);
  static MemoryScanRulesConfig Diagnostic(bool enabled);
};

// The "alerts" section as its reader leaves it.
struct AlertsConfig {
  MemoryScanRulesConfig production = MemoryScanRulesConfig::Production(false);
  MemoryScanRulesConfig diagnostic = MemoryScanRulesConfig::Diagnostic(false);
  bool md5 = false;
  bool sha1 = false;

  static AlertsConfig From(const PolicyAlerts& section);
};

namespace Alerts {

// The "alerts" component.
StatusCode Start();
void Stop();

// Publishes the loaded sets and switches only when the load succeeded; sets no longer
// published are unloaded.
StatusCode OnConfiguration(const AlertsConfig* config, const ArtifactContents& artifacts,
                           Value::Map& response);
StatusCode Configure(Value::Map& response, YaraRuleSetKey& production,
                     YaraRuleSetKey& diagnostic, YaraRuleSetKey& combined, const MemoryScanRulesConfig& productionConfig,
                     const MemoryScanRulesConfig& diagnosticConfig, const ArtifactContents& artifacts);
// Refuses a candidate set whose production signatures cannot be loaded while production
// memory scanning is enabled; nothing of the test load stays registered.
StatusCode ValidateGlobalArtifacts(const ArtifactContents& candidate);

}  // namespace Alerts

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Value {
class Map;
}

// What the rules engine takes from the policy's "rulesEngine" section.
struct RulesEngineConfig {
  std::shared_ptr<const Value::Map> endpointStatus;  // may be empty; never compared
  int32_t diagnosticMode = 0;
  int32_t productionMode = 0;
  bool enabled = false;
  bool reputationService = false;
  bool sampleCollection = false;
  std::string reputationUrl;
  std::string reputationAuth;
  std::vector<std::string> strippedFields;

  // Everything change detection compares, i.e. all but the endpoint status.
  bool SameSettings(const RulesEngineConfig& other) const;
};

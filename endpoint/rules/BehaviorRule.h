#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Value {
class Map;
}

namespace RulesEngine {

enum RuleKind : uint8_t { Production = 1, Diagnostic = 2 };

// "production" and "diagnostic"; empty for any other value.
const char* ArtifactKindName(uint8_t kind);

struct RuleAction {
  enum Kind : uint8_t { KillProcess = 1, KillProcessTree = 2, Rollback = 3 };
  uint8_t kind = 0;
  uint32_t state = 0;
  std::string field;
  std::shared_ptr<Value::Map> entry;
};

// One loaded behaviour rule. Shared with the match handling and the response threads; never
// changed once it is in a rule set, except the endpoint status a new policy points it at.
struct BehaviorRule {
  std::string id;
  std::string query;
  std::string name;
  uint8_t kind = 0;
  std::shared_ptr<Value::Map> entry;  // the whole rule object of the artifact
  std::vector<std::shared_ptr<RuleAction>> actions;
  int32_t mode = 0;  // the policy mode at load time: 1 detect, 2 prevent
  uint64_t promote = 0;
  std::shared_ptr<const Value::Map> endpointStatus;  // under the engine lock
  bool reputation = false;
};

}  // namespace RulesEngine

#pragma once

#include <memory>

#include "StatusCode.h"

namespace Value {
class Map;
}
namespace RulqLib {
struct QueryMatch;
}

class ProcessCache;

namespace RulesEngine {

struct BehaviorRule;

// The cache that completes alert processes; nullptr restores the process-wide one.
void SetDetectionProcessCache(ProcessCache* cache);

// The builder step of a behaviour-rule alert: event and rule fields, the matched events as
// "Events", the message, the promoted event's objects and the cached process's missing keys.
// Only an empty document fails (InvalidParameter); other failures are traced.
StatusCode BuildDetection(const BehaviorRule& rule, const RulqLib::QueryMatch& match,
                          std::shared_ptr<Value::Map>& alert, bool production);

}  // namespace RulesEngine

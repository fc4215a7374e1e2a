#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AlertBuilders.h"
#include "StatusCode.h"

namespace Value {
class Map;
}
namespace RulqLib {
struct EventRecord;
struct QueryMatch;
}

class ProcessCache;

namespace RulesEngine {

struct BehaviorRule;

// The cache that completes alert processes; nullptr restores the process-wide one.
void SetDetectionProcessCache(ProcessCache* cache);

// The document form of matched events, written once per event record and shared by every alert
// that carries it; one lives for one pass over an event, on one thread.
class EventDocuments {
 public:
  // Never changed once written; alerts share its values.
  std::shared_ptr<const Value::Map> Of(const std::shared_ptr<const RulqLib::EventRecord>& record);
  AlertEnvelopes& Envelopes() { return envelopes_; }

 private:
  // Holding the record keeps its address from naming another record.
  std::vector<std::pair<std::shared_ptr<const RulqLib::EventRecord>,
                        std::shared_ptr<const Value::Map>>>
      written_;
  AlertEnvelopes envelopes_;
};

// What every alert of one rule and alert kind starts from: the kind's envelope with the event
// and rule fields that are the same for every match, and the rule's labels.
struct DetectionHead {
  std::shared_ptr<const BehaviorRule> rule;  // held, so that its address names no other rule
  bool production = false;
  std::shared_ptr<const Value::Map> envelope;
  std::shared_ptr<const Value::Map> document;
  std::vector<std::string> labels;
};
// Kept per thread while the rule and the envelope stay the same; valid until the next call.
const DetectionHead& HeadOf(const std::shared_ptr<const BehaviorRule>& rule, bool production,
                            const std::shared_ptr<const Value::Map>& envelope);

// The builder step of a behaviour-rule alert: event and rule fields, the matched events as
// "Events", the message, the promoted event's objects and the cached process's missing keys.
// The alert shares the events' values with `documents` and with other alerts of the same
// events. Only an empty document fails (InvalidParameter); other failures are traced.
// Given head, the alert has started from its document, which holds the fields that do not
// depend on the match.
StatusCode BuildDetection(const BehaviorRule& rule, const RulqLib::QueryMatch& match,
                          std::shared_ptr<Value::Map>& alert, bool production,
                          EventDocuments& documents, const DetectionHead* head = nullptr);
StatusCode BuildDetection(const BehaviorRule& rule, const RulqLib::QueryMatch& match,
                          std::shared_ptr<Value::Map>& alert, bool production);

}  // namespace RulesEngine

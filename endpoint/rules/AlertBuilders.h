#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "StatusCode.h"

namespace Value {
class Map;
}

// The envelopes of the alerts built in a row for one event, one per kind, which the alerts
// share their unchanging sections with; a thread keeps them for the next events while what
// they are written from stays the same. One lives for one event, on one thread.
class AlertEnvelopes {
 public:
  const Value::Map& Of(int32_t kind) { return *SharedOf(kind); }
  std::shared_ptr<const Value::Map> SharedOf(int32_t kind);

 private:
  std::vector<std::pair<int32_t, std::shared_ptr<const Value::Map>>> written_;
};

// The two alert builders: the envelope and common event fields of an alert, then the caller's
// steps, each adding one part of the document.
struct AlertBuilders {
  static constexpr int32_t kProductionAlertKind = 1;
  static constexpr int32_t kDiagnosticAlertKind = 13;

  using Step = std::function<StatusCode(std::shared_ptr<Value::Map>& alert, bool production)>;
  using Condition = std::function<bool(std::shared_ptr<Value::Map>& alert, bool production)>;

  std::vector<Step> steps;
  std::vector<Condition> conditions;
  // When set, an empty document starts from the envelope kept there instead of writing its own.
  AlertEnvelopes* envelopes = nullptr;
  // When set, an empty document starts from this one instead: an envelope of the kind with
  // more sections of its own, which is shared and cloned as the envelope would be.
  const Value::Map* start = nullptr;

  // An empty pointer gets a new document. The first failing step ends the build with its
  // status; a false condition ends it with RequiredConditionNotMet. Each step runs on a copy.
  static StatusCode BuildProductionAlert(const AlertBuilders& builders,
                                         std::shared_ptr<Value::Map>& alert);
  static StatusCode BuildDiagnosticAlert(const AlertBuilders& builders,
                                         std::shared_ptr<Value::Map>& alert);

  // The step that writes the "process" section of pid (ProcessLookupFlags) and the "user"
  // of its details; the memory scanner's alerts use it.
  static Step ProcessStep(uint64_t pid, uint32_t flags);
};

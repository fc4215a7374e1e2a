#include "KDSEvent.h"

#include <algorithm>
#include <set>
#include <vector>

#include "KDSUtilities.h"
#include "Log.h"
#include "Unique.h"
#include "Value.h"

namespace {

bool EventObject(Value::Map& document, Value::Map& event) {
  const StatusCode status = document.GetOrAddMap("event", event);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return false;
  }
  return true;
}

void Check(StatusCode status) {
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

void AddUnique(Value::Map& document, const char* key, std::string& value) {
  Value::Map event;
  if (!EventObject(document, event)) return;
  std::set<std::string> present;
  event.CollectStringSet(key, present);
  if (present.count(value) != 0) return;
  Check(event.AppendStringMove(key, std::move(value)));
}

}  // namespace

namespace KDSEvent {

void AddType(Value::Map& document, std::string& value) { AddUnique(document, "type", value); }

void AddCategory(Value::Map& document, std::string& value) {
  AddUnique(document, "category", value);
}

void RemoveType(Value::Map& document, const std::string& value) {
  Value::Map event;
  if (!EventObject(document, event)) return;
  std::vector<std::string> types;
  if (event.GetStringVector("type", types) != StatusCode::Success) types.clear();
  const auto kept = std::remove(types.begin(), types.end(), value);
  if (kept == types.end()) return;
  types.erase(kept, types.end());
  Check(event.SetStringVector("type", types));
}

void SetId(Value::Map& document) {
  std::string id = Unique::NextId();
  Value::Map event;
  if (!EventObject(document, event)) return;
  Check(event.SetStringMove("id", std::move(id)));
}

void SetCreated(Value::Map& document, int64_t seconds, uint64_t nanoseconds) {
  SetCreatedText(document, KDSUtilities::FormatTimestamp(seconds, nanoseconds));
}

void SetCreatedText(Value::Map& document, std::string&& text) {
  Value::Map event;
  if (!EventObject(document, event)) return;
  Check(event.SetStringMove("created", std::move(text)));
}

void SetRiskScore(Value::Map& document, uint32_t score) {
  Value::Map event;
  if (!EventObject(document, event)) return;
  Check(event.SetU32("risk_score", score));
}

void SetSeverity(Value::Map& document, uint32_t severity) {
  Value::Map event;
  if (!EventObject(document, event)) return;
  Check(event.SetU32("severity", severity));
}

void SetOutcome(Value::Map& document, std::string& outcome) {
  Value::Map event;
  if (!EventObject(document, event)) return;
  Check(event.SetStringMove("outcome", std::move(outcome)));
}

void SetCode(Value::Map& document, std::string& code) {
  Value::Map event;
  if (!EventObject(document, event)) return;
  Check(event.SetStringMove("code", std::move(code)));
}

}  // namespace KDSEvent

#include "Exceptionlist.h"

#include <atomic>

#include "FilterListLoad.h"
#include "Log.h"
#include "Value.h"

namespace FilterLib {

StatusCode WriteHitStatistics(const FilterList& list, Value::Map& out) {
  const CompiledSet* compiled = nullptr;
  for (const auto& filter : list.Filters())
    if ((compiled = dynamic_cast<const CompiledSet*>(filter.get())) != nullptr) break;
  if (compiled == nullptr || !compiled->set) {
    NV_TRACE_SET(StatusCode::InvalidState);
    return StatusCode::InvalidState;
  }
  Value::Map statistics;
  size_t written = 0;
  for (auto& named : compiled->set->body->namedPrograms) {
    const uint64_t hits = std::atomic_ref<uint64_t>(named.value).load(std::memory_order_relaxed);
    if (hits == 0) continue;
    Value::Map entry;
    if (StatusCode status = entry.SetString("id", named.name); status != StatusCode::Success)
      return status;
    if (StatusCode status = entry.SetU64("counts", hits); status != StatusCode::Success)
      return status;
    if (StatusCode status = statistics.AppendMap("entries", entry); status != StatusCode::Success)
      return status;
    ++written;
  }
  if (written == 0) {
    NV_TRACE_SET(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  out = std::move(statistics);
  return StatusCode::Success;
}

}  // namespace FilterLib

Exceptionlist& Exceptionlist::Global() {
  static Exceptionlist lists;
  return lists;
}

StatusCode Exceptionlist::Set(const std::shared_ptr<Value::Map>& user,
                              const std::shared_ptr<Value::Map>& global) {
  if (!user && !global) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  WriteLocked hold(lock_);
  StatusCode result = StatusCode::Success;
  auto load = [](const char* which, FilterLib::FilterList& list, const Value::Map& document) {
    NV_LOG(LogInfo, "Setting %s exception list", which);
    if (Log::IsEnabled(LogTrace)) {
      std::string json;
      document.AppendJson(json);
      NV_LOG(LogTrace, "%s", json.c_str());
    }
    const StatusCode status = FilterLib::LoadFilterList(list, document);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
    NV_LOG(LogInfo, "Set %s exception list (%s)", which, StatusCode::GetName(status));
    return status;
  };
  if (user) result = load("user", user_, *user);
  if (global) {
    if (StatusCode status = load("global", global_, *global); status != StatusCode::Success)
      result = status;
  }
  return result;
}

bool Exceptionlist::MatchesAlert(const Value::Map& alert, ExceptionMatchKind* kind) {
  ReadLocked hold(lock_);
  if (user_.Matches(alert)) {
    if (kind != nullptr) *kind = ExceptionMatchUser;
    if (Log::IsEnabled(LogTrace)) {
      std::string json;
      alert.AppendJson(json);
      NV_LOG(LogTrace, "Alert matches an exception %s", json.c_str());
    }
    return true;
  }
  if (global_.Matches(alert)) {
    if (kind != nullptr) *kind = ExceptionMatchGlobal;
    return true;
  }
  return false;
}

void Exceptionlist::AddMetrics(Value::Map& exceptionList) {
  ReadLocked hold(lock_);
  Value::Map statistics;
  if (FilterLib::WriteHitStatistics(global_, statistics) == StatusCode::Success)
    exceptionList.SetMap("global", statistics);
}

#include "ReputationCache.h"

#include <algorithm>

#include "Entry.h"
#include "Log.h"
#include "TraceStatus.h"

namespace {

constexpr const char* kSourcePairName = "SRC";
constexpr const char* kKeyPairName = "KEY";

std::string JoinFieldSetKey(std::vector<std::string> fields) {
  std::sort(fields.begin(), fields.end());
  std::string key;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) key.push_back('\0');
    key += fields[i];
  }
  return key;
}

std::vector<std::string> SplitFieldSetKey(const std::string& key) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start <= key.size()) {
    const size_t end = std::min(key.find('\0', start), key.size());
    if (end == start) break;
    fields.push_back(key.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace

ReputationCacheSet::ReputationCacheSet(uint64_t productionCapacity, uint64_t diagnosticCapacity)
    : productionCapacity_(productionCapacity),
      diagnosticCapacity_(diagnosticCapacity),
      prodFields_(productionCapacity, "ReputationCache"),
      prodVerdicts_(productionCapacity, "ReputationCache"),
      diagFields_(diagnosticCapacity, "ReputationCache"),
      diagVerdicts_(diagnosticCapacity, "ReputationCache") {}

std::string ReputationCacheSet::BuildKey(Pairs pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string key;
  for (const auto& [name, value] : pairs) {
    key += name;
    key.push_back('\0');
    key += value;
    key.push_back('\0');
  }
  if (!key.empty()) key.pop_back();
  return key;
}

StatusCode ReputationCacheSet::BuildPairs(const ReputationRequest& request,
                                          const std::vector<std::string>& fields, Pairs& pairs) {
  pairs.clear();
  for (const std::string& field : fields) {
    std::string value;
    const StatusCode read = Entry::GetStringAtPath(request.document, field, value);
    if (read != StatusCode::Success) return read;
    pairs.emplace_back(field, std::move(value));
  }
  pairs.emplace_back(kSourcePairName, AlertSourceName(request.source));
  if (!request.ruleId.empty()) pairs.emplace_back(kKeyPairName, request.ruleId);
  return StatusCode::Success;
}

int32_t ReputationCacheSet::Find(const ReputationRequest& request, uint64_t nowMs) {
  ScopedLock hold(setLock_);
  PruneLocked(nowMs);
  VerdictCache& verdicts = Verdicts(request.diagnostic);
  for (const std::vector<std::string>& fields : FieldSetOrder(request.diagnostic)) {
    Pairs pairs;
    const StatusCode built = BuildPairs(request, fields, pairs);
    if (built != StatusCode::Success) {
      NV_TRACE_CLEANUP(built);
      return VerdictNone;
    }
    const std::string key = BuildKey(std::move(pairs));
    Verdict found;
    if (!verdicts.Get(key, found)) continue;
    if (found.expiresMs < nowMs) {
      verdicts.Erase(key);
      NV_TRACE_CLEANUP(StatusCode::NotFound);
      return VerdictNone;
    }
    // A stored none ends the walk as well.
    return found.verdict;
  }
  return VerdictNone;
}

void ReputationCacheSet::Store(const ReputationRequest& request,
                               const std::vector<std::string>& fields, int32_t verdict,
                               uint64_t nowMs) {
  const uint64_t expires = nowMs + kLifetimeMs;
  ScopedLock hold(setLock_);
  if (fields.empty() || verdict == VerdictNone || request.document.IsEmpty()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidInput);
    return;
  }
  PruneLocked(nowMs);
  Pairs pairs;
  const StatusCode built = BuildPairs(request, fields, pairs);
  if (built != StatusCode::Success) {
    NV_TRACE_CLEANUP(built);
    return;
  }
  FieldSets(request.diagnostic).Put(JoinFieldSetKey(fields), expires);
  fieldSetOrderStale_[request.diagnostic ? 1 : 0] = true;
  Verdicts(request.diagnostic).Put(BuildKey(std::move(pairs)), Verdict{verdict, expires});
}

void ReputationCacheSet::Prune(uint64_t nowMs) {
  ScopedLock hold(setLock_);
  PruneLocked(nowMs);
}

void ReputationCacheSet::PruneLocked(uint64_t nowMs) {
  if (nowMs < nextPruneMs_) return;
  nextPruneMs_ = nowMs + kPruneIntervalMs;
  const auto sweep = [nowMs](auto& cache, auto expiryOf) {
    std::vector<std::string> expired;
    cache.ForEach([&](const std::string& key, const auto& value) {
      if (expiryOf(value) < nowMs) expired.push_back(key);
    });
    for (const std::string& key : expired) cache.Erase(key);
    return !expired.empty();
  };
  const auto verdictExpiry = [](const Verdict& v) { return v.expiresMs; };
  const auto fieldExpiry = [](uint64_t expires) { return expires; };
  sweep(prodVerdicts_, verdictExpiry);
  sweep(diagVerdicts_, verdictExpiry);
  if (sweep(prodFields_, fieldExpiry)) fieldSetOrderStale_[0] = true;
  if (sweep(diagFields_, fieldExpiry)) fieldSetOrderStale_[1] = true;
}

const std::vector<std::vector<std::string>>& ReputationCacheSet::FieldSetOrder(bool diagnostic) {
  const size_t kind = diagnostic ? 1 : 0;
  if (fieldSetOrderStale_[kind]) {
    std::vector<std::vector<std::string>> order;
    for (const std::string& key : FieldSets(diagnostic).Keys()) {
      order.push_back(SplitFieldSetKey(key));
    }
    fieldSetOrder_[kind] = std::move(order);
    fieldSetOrderStale_[kind] = false;
  }
  return fieldSetOrder_[kind];
}

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "CountingCache.h"
#include "Mutex.h"
#include "ReputationTypes.h"

// The verdicts the reputation service gave, by the values of the alert fields it named. The
// field-set caches remember which field combinations the service used; the verdict caches map
// those fields' values (with the source and rule) to the verdict. Production and diagnostic
// alerts have their own pair. Entries live a day; a hit does not extend them.
class ReputationCacheSet {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Verdict {
    int32_t verdict = VerdictNone;
    uint64_t expiresMs = 0;
  };
  using FieldSetCache = CountingCache<std::string, uint64_t>;
  using VerdictCache = CountingCache<std::string, Verdict>;

  static constexpr uint64_t kLifetimeMs = 86400ull * 1000;
  static constexpr uint64_t kPruneIntervalMs = 3600ull * 1000;

  ReputationCacheSet(uint64_t productionCapacity, uint64_t diagnosticCapacity);

  uint64_t ProductionCapacity() const { return productionCapacity_; }
  uint64_t DiagnosticCapacity() const { return diagnosticCapacity_; }

  // The pairs' names sorted bytewise, each pair as name NUL value, joined by NUL.
  static std::string BuildKey(Pairs pairs);
  // The pairs of the alert for the field names: each field's text, the source, the rule id
  // when not empty. A field that cannot be read is that status.
  static StatusCode BuildPairs(const ReputationRequest& request,
                               const std::vector<std::string>& fields, Pairs& pairs);

  // The verdict cached for the request, VerdictNone when none; runs the hourly prune.
  int32_t Find(const ReputationRequest& request, uint64_t nowMs);
  // Stores a verdict under the fields the service named; nothing for VerdictNone, no fields,
  // an empty document or a field missing from the alert.
  void Store(const ReputationRequest& request, const std::vector<std::string>& fields,
             int32_t verdict, uint64_t nowMs);
  // Removes expired entries at most once an hour.
  void Prune(uint64_t nowMs);


 private:
  FieldSetCache& FieldSets(bool diagnostic) { return diagnostic ? diagFields_ : prodFields_; }
  VerdictCache& Verdicts(bool diagnostic) { return diagnostic ? diagVerdicts_ : prodVerdicts_; }
  void PruneLocked(uint64_t nowMs);
  // The field sets of the kind, most recent first, split into their names; rebuilt after a
  // store or prune changed them, so a walk copies no keys.
  const std::vector<std::vector<std::string>>& FieldSetOrder(bool diagnostic);

  Mutex setLock_;
  const uint64_t productionCapacity_;
  const uint64_t diagnosticCapacity_;
  uint64_t nextPruneMs_ = 0;
  FieldSetCache prodFields_;
  VerdictCache prodVerdicts_;
  FieldSetCache diagFields_;
  VerdictCache diagVerdicts_;
  std::vector<std::vector<std::string>> fieldSetOrder_[2];
  bool fieldSetOrderStale_[2] = {true, true};
};

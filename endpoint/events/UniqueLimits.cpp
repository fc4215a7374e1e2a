#include "UniqueLimits.h"

#include "Hash.h"
#include "Log.h"

UniqueLimit UniqueLimit::Make(uint64_t limit, uint64_t history, std::vector<std::string> fields) {
  UniqueLimit made;
  made.limit = limit;
  made.history = history;
  std::string joined;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) joined += "||";
    joined += fields[i];
  }
  DigestSet digests;
  const StatusCode status =
      Hash::ComputeDigests(joined.data(), joined.size(), digests, false, false, true);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  made.key = std::move(digests.sha256);
  made.fields = std::move(fields);
  return made;
}

UniqueLimits& UniqueLimits::Global() {
  static auto* limits = new UniqueLimits();
  return *limits;
}

void UniqueLimits::Replace(std::vector<UniqueLimit> limits) {
  ScopedLock locked(lock_);
  limits_.swap(limits);
}

std::vector<UniqueLimit> UniqueLimits::Snapshot() {
  ScopedLock locked(lock_);
  return limits_;
}

bool UniqueLimits::IsEmpty() {
  ScopedLock locked(lock_);
  return limits_.empty();
}

#include "UniqueLimits.h"

#include <algorithm>

#include "Hash.h"
#include "Log.h"

UniqueEventRule UniqueLimits::MakeRule(uint64_t limit, uint64_t history,
                                       std::vector<std::string> fields) {
  UniqueEventRule rule;
  rule.limit = limit;
  rule.history = history;
  std::string joined;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) joined += "||";
    joined += fields[i];
  }
  std::string digest;
  const std::shared_ptr<Hash> hash = Hash::Create(Hash::Sha256);
  StatusCode status = hash->Update(joined.data(), joined.size());
  if (status == StatusCode::Success) status = hash->Final(digest);
  if (status != StatusCode::Success || digest.size() != rule.key.size()) {
    NV_TRACE_CLEANUP(status);
  } else {
    std::copy(digest.begin(), digest.end(), rule.key.begin());
  }
  rule.fields = std::move(fields);
  return rule;
}

std::string UniqueLimits::KeyText(const UniqueEventRule& rule) {
  return std::string(reinterpret_cast<const char*>(rule.key.data()), rule.key.size());
}

UniqueLimits& UniqueLimits::Global() {
  static auto* limits = new UniqueLimits();
  return *limits;
}

void UniqueLimits::Replace(std::vector<UniqueEventRule> rules) {
  ScopedLock locked(lock_);
  rules_.swap(rules);
}

bool UniqueLimits::IsEmpty() {
  ScopedLock locked(lock_);
  return rules_.empty();
}

#include "MemorySampleCache.h"

namespace {

void RemoveExpiredSamples(std::map<std::string, uint64_t>& entries, uint64_t now, bool& removed) {
  removed = false;
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->second < now) {
      it = entries.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
}

}  // namespace

bool MemorySampleCache::Admit(const std::string& names, bool collecting, uint64_t now) {
  WriteLocked locked(lock);
  bool removed = false;
  if (lastPrune + prunePeriodMs < now) {
    RemoveExpiredSamples(entries, now, removed);
    lastPrune = now;
  }
  const auto found = entries.find(names);
  if (found != entries.end() && found->second >= now) return false;
  if (!collecting) return false;
  entries[names] = now + lifetimeMs;
  if (entries.size() > capacity) {
    RemoveExpiredSamples(entries, now, removed);
    if (removed) {
      lastPrune = now;
    } else {
      auto first = entries.begin();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second < first->second) first = it;
      }
      entries.erase(first);
    }
  }
  return true;
}

void MemorySampleCache::Clear() {
  WriteLocked locked(lock);
  entries.clear();
  lastPrune = 0;
}

MemorySampleCache& MemorySampleCache::Production() {
  static MemorySampleCache* cache = new MemorySampleCache;
  return *cache;
}

MemorySampleCache& MemorySampleCache::Diagnostic() {
  static MemorySampleCache* cache = new MemorySampleCache;
  return *cache;
}

#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "RwLock.h"

// Which signature-name sets of one rule set had their memory excerpt sent in the last day.
struct MemorySampleCache {
  static constexpr uint64_t kLifetimeMs = 86400000;
  static constexpr size_t kCapacity = 1024;
  static constexpr uint64_t kPrunePeriodMs = 3600000;

  uint64_t lifetimeMs = kLifetimeMs;
  size_t capacity = kCapacity;
  uint64_t prunePeriodMs = kPrunePeriodMs;
  uint64_t lastPrune = 0;
  std::map<std::string, uint64_t> entries;
  RwLock lock;

  // Whether an excerpt of names may go out now; remembers it when it may. The caller holds
  // the memory protection settings lock.
  bool Admit(const std::string& names, bool collecting, uint64_t now);
  void Clear();

  static MemorySampleCache& Production();
  static MemorySampleCache& Diagnostic();
};

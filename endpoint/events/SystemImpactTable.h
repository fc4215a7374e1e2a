#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CountingCache.h"

// The work the agent did per executable on the host over the last seven days, per kind of
// work (the impact types 0 "malware" to 22 "kernel_process_events").
namespace SystemImpact {

constexpr int32_t kImpactTypeCount = 23;
constexpr size_t kDays = 7;
// Slot k + 1 for impact type k, slot 24 the overall one; slot 0 is unused.
constexpr size_t kOverallSlot = 24;
constexpr size_t kSlotCount = 25;
constexpr uint64_t kCapacity = 1000;

// The name of an impact type in the metrics document; nullptr outside 0 to 22.
const char* ImpactTypeName(int32_t type);

struct DayPair {
  uint64_t processingMs = 0;
  uint64_t idleMs = 0;
};
using Slots = std::array<std::array<DayPair, kDays>, kSlotCount>;

class Record {
 public:
  explicit Record(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  void Add(int32_t type, uint64_t processingMs, uint64_t idleMs);
  // Day 6 drops out, every day moves one older, day 0 starts at zero.
  void RollDay();
  Slots Copy() const;
  // The seven-day sums of every slot, under one hold of the record's lock.
  std::array<DayPair, kSlotCount> Weeks() const;

 private:
  const std::string name_;
  mutable std::mutex lock_;
  Slots slots_{};
};

// The seven-day sum of one slot.
DayPair WeekOf(const Slots& slots, size_t slot);

class Table {
 public:
  static Table& Instance();

  // Books the times of one finished unit of work under the executable ("unknown" when empty).
  // An impact type outside 0 to 22 books nothing.
  void Book(const std::string& name, int32_t type, uint64_t processingMs, uint64_t idleMs);
  void RollDay();
  // Drops every record and zeroes the hit and miss counters.
  void Clear();
  // Most recently used first.
  std::vector<std::shared_ptr<Record>> Records();

 private:
  Table();
  CountingCache<std::string, std::shared_ptr<Record>> cache_;
};

}  // namespace SystemImpact

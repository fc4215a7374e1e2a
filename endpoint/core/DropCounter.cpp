#include "DropCounter.h"

#include "Log.h"

DropCounter::DropCounter(const char* stage, uint64_t intervalMs)
    : stage_(stage), intervalMs_(intervalMs) {}

void DropCounter::RaiseTo(uint64_t total) {
  uint64_t seen = total_.load(std::memory_order_relaxed);
  while (seen < total && !total_.compare_exchange_weak(seen, total, std::memory_order_relaxed)) {
  }
}

bool DropCounter::Report(uint64_t nowMs) {
  const uint64_t total = Total();
  const uint64_t reported = reported_.load(std::memory_order_relaxed);
  if (total <= reported) return false;
  const uint64_t last = lastReportMs_.load(std::memory_order_relaxed);
  if (everReported_.load(std::memory_order_relaxed) && nowMs - last < intervalMs_) return false;
  // One reporter wins a given window; the others see the updated mark and stay quiet.
  uint64_t expected = reported;
  if (!reported_.compare_exchange_strong(expected, total, std::memory_order_relaxed)) return false;
  lastReportMs_.store(nowMs, std::memory_order_relaxed);
  everReported_.store(true, std::memory_order_relaxed);
  NV_LOG(LogWarning, "%s: %llu dropped in total (%llu since the last report)", stage_,
         static_cast<unsigned long long>(total), static_cast<unsigned long long>(total - reported));
  return true;
}

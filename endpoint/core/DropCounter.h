#pragma once

#include <atomic>
#include <cstdint>

// Counts what one stage of the event road loses (an event or document refused by a full or
// closed queue, a record the kernel ring overwrote) and says so in the log: at most one line
// per interval, and only when the total has grown since the last line. Add is lock-free, so a
// producer pays one atomic add; Report is called by whoever runs periodically at that stage.
class DropCounter {
 public:
  // `stage` names the stage in the log line and must outlive the counter.
  explicit DropCounter(const char* stage, uint64_t intervalMs = 1000);

  void Add(uint64_t count = 1) { total_.fetch_add(count, std::memory_order_relaxed); }
  // A total kept elsewhere (a running count read from the kernel), raised only.
  void RaiseTo(uint64_t total);
  uint64_t Total() const { return total_.load(std::memory_order_relaxed); }

  // Logs "<stage>: <total> dropped in total (<new> since the last report)" when the total grew
  // and at least the interval has passed since the last line; true when it logged.
  bool Report(uint64_t nowMs);

 private:
  const char* stage_;
  const uint64_t intervalMs_;
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> reported_{0};
  std::atomic<uint64_t> lastReportMs_{0};
  std::atomic<bool> everReported_{false};
};

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "MaxQueue.h"
#include "NoisyProcess.h"
#include "RwLock.h"
#include "StatusCode.h"

class ProcessCache;
class ProcessCacheEntry;
namespace Value {
class Map;
}

// Remembers which command lines caused the most events: ended processes are queued by the
// cache's removal path, folded one by one into a record per command line, and reported with
// the live ones. Lock order: the tracker's lock, a record's lock, its identity lock; process
// entries' locks are only read, innermost.
class NoisyProcessTracker {
 public:
  using Candidates = std::unordered_map<std::string, std::shared_ptr<NoisyProcess>>;
  // Real-time nanoseconds.
  using Clock = std::function<uint64_t()>;

  static constexpr uint64_t kQueueMaximum = 1000;

  // Null cache: the process-wide one; empty clock: the real-time clock.
  explicit NoisyProcessTracker(ProcessCache* cache = nullptr, Clock clock = {});
  virtual ~NoisyProcessTracker() = default;
  NoisyProcessTracker(const NoisyProcessTracker&) = delete;
  NoisyProcessTracker& operator=(const NoisyProcessTracker&) = delete;

  // The one tracker of the process, with default settings until configured; never destroyed.
  static NoisyProcessTracker& Global();

  // Refuses further entries; ProcessNext drains what is queued, then answers ShuttingDown.
  virtual void Close();
  // Empties and reopens the queue, drops every record, restores the default settings.
  virtual void Reset();
  // Never waits: a closed or full queue drops the entry.
  virtual void Enqueue(const std::shared_ptr<ProcessCacheEntry>& entry);
  // Waits for one ended process and folds it in; ShuttingDown once closed and drained.
  virtual StatusCode ProcessNext();
  // Adds "top_process_trees" to the metrics map.
  virtual StatusCode BuildReport(Value::Map& metrics);

  // Applies the settings, recomputes the window and prunes.
  void ReadConfig(const NoisyProcessConfig& config);
  // Bounds the records by age, then by number.
  void Prune();
  // Removes the ancestors that a noisier descendant accounts for.
  static void CollapseAncestors(Candidates& candidates);

  NoisyProcessConfig Config();
  size_t RecordCount();
  std::shared_ptr<NoisyProcess> FindRecord(const std::string& commandLine);
  uint64_t QueuedCount() { return queue_.Size(); }
  // How long the last report held the tracker's lock, all its sections together.
  uint64_t LastReportLockMicroseconds() const { return lastReportLockUs_.load(); }

 private:
  uint64_t NowTicks() const;
  // Caller holds lock_ for writing.
  void ComputeWindowLocked();
  void PruneLocked();

  ProcessCache* const cache_;
  const Clock clock_;
  Mantice::MaxQueue<std::shared_ptr<ProcessCacheEntry>> queue_{kQueueMaximum};
  Candidates records_;
  RwLock lock_;
  uint64_t windowStart_ = 0;
  uint64_t windowEnd_ = 0;
  NoisyProcessConfig config_;
  std::atomic<uint64_t> lastReportLockUs_{0};
};

#include "NoisyProcessTracker.h"

#include <algorithm>
#include <queue>
#include <vector>

#include "Log.h"
#include "PlatformTime.h"
#include "ProcessCache.h"

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;

// now - seconds, in ticks, never below 0.
uint64_t TicksBefore(uint64_t now, uint32_t seconds) {
  const uint64_t span = uint64_t{seconds} * kTicksPerSecond;
  return now > span ? now - span : 0;
}

struct TrackedBySeen {
  uint64_t lastSeen;
  std::string key;
};

struct TrackedByCount {
  uint64_t eventCount;
  std::string key;
};

}  // namespace

NoisyProcessTracker::NoisyProcessTracker(ProcessCache* cache, Clock clock)
    : cache_(cache != nullptr ? cache : &ProcessCache::Global()), clock_(std::move(clock)) {
  // Ended processes come from the enrichment thread's runs: one wake-up per run, not per exit.
  queue_.TakeHeldWakeups(true);
}

NoisyProcessTracker& NoisyProcessTracker::Global() {
  static auto* tracker = new NoisyProcessTracker();
  return *tracker;
}

uint64_t NoisyProcessTracker::NowTicks() const {
  uint64_t ns = 0;
  if (clock_) {
    ns = clock_();
  } else {
    PlatformTime::GetRealTimeNs(ns);
  }
  return NoisyProcessTicks(ns);
}

void NoisyProcessTracker::Close() { queue_.Shutdown(false); }

void NoisyProcessTracker::Reset() {
  {
    WriteLocked locked(lock_);
    queue_.Reset();
    records_.clear();
  }
  ReadConfig(NoisyProcessConfig{});
}

void NoisyProcessTracker::Enqueue(const std::shared_ptr<ProcessCacheEntry>& entry) {
  queue_.Push(entry);
}

StatusCode NoisyProcessTracker::ProcessNext() {
  std::shared_ptr<ProcessCacheEntry> entry;
  if (!queue_.WaitPop(entry)) return StatusCode::ShuttingDown;
  if (!entry) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  if (!entry->HasCommandLine()) {
    NV_TRACE_CLEANUP(StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore);
    return StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore;
  }
  const std::string commandLine = entry->GetCommandLine();
  const uint64_t events = entry->Statistics.EventCount();
  // A quiet child of a live parent is counted in the parent already.
  if (events <= 24 && cache_->ContainsParentOf(*entry)) {
    NV_LOG(LogTrace, "Skipping noisy process [%s] with event count [%lu] and parent active",
           commandLine.c_str(), static_cast<unsigned long>(events));
    return StatusCode::Success;
  }
  WriteLocked locked(lock_);
  std::shared_ptr<NoisyProcess> record;
  const auto found = records_.find(commandLine);
  record = found != records_.end() ? found->second : std::make_shared<NoisyProcess>();
  const StatusCode status = record->UpdateSample(entry, NowTicks());
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  records_[commandLine] = record;
  return StatusCode::Success;
}

void NoisyProcessTracker::ReadConfig(const NoisyProcessConfig& config) {
  {
    WriteLocked locked(lock_);
    config_ = config;
    if (Log::IsEnabled(LogDebug)) {
      NV_LOG(LogDebug, "Noisy process tracker config:");
      NV_LOG(LogDebug, "  Report window size:        %u seconds", config.reportWindowSeconds);
      NV_LOG(LogDebug, "  Max noisy process count:   %u", config.maxNoisyProcessCount);
      NV_LOG(LogDebug, "  Minimum event count:       %u", config.minimumEventCount);
      NV_LOG(LogDebug, "  Max tracked process count: %u", config.maxTrackedProcessCount);
      NV_LOG(LogDebug, "  Max tracked process age:   %u seconds",
             config.maxTrackedProcessAgeSeconds);
    }
  }
  {
    WriteLocked locked(lock_);
    ComputeWindowLocked();
  }
  Prune();
}

void NoisyProcessTracker::ComputeWindowLocked() {
  windowEnd_ = NowTicks();
  windowStart_ = TicksBefore(windowEnd_, config_.reportWindowSeconds);
}

void NoisyProcessTracker::Prune() {
  WriteLocked locked(lock_);
  PruneLocked();
}

void NoisyProcessTracker::PruneLocked() {
  if (!records_.empty()) {
    const auto newerOnTop = [](const TrackedBySeen& a, const TrackedBySeen& b) {
      return a.lastSeen > b.lastSeen;
    };
    std::priority_queue<TrackedBySeen, std::vector<TrackedBySeen>, decltype(newerOnTop)> oldest(
        newerOnTop);
    for (const auto& [key, record] : records_) oldest.push({record->LastSeen(), key});
    const uint64_t cutOff = TicksBefore(NowTicks(), config_.maxTrackedProcessAgeSeconds);
    while (!oldest.empty() && oldest.top().lastSeen < cutOff) {
      records_.erase(oldest.top().key);
      oldest.pop();
    }
  }
  const uint64_t maximum = config_.maxTrackedProcessCount;
  if (records_.size() >= maximum && !records_.empty()) {
    uint64_t target = static_cast<uint64_t>(static_cast<double>(maximum) * 0.8);
    if (target == 0) target = 1;
    NV_LOG(LogDebug, "Pruning noisy process map, current size [%lu], target size [%d]",
           static_cast<unsigned long>(records_.size()), static_cast<int>(target));
    const auto moreOnTop = [](const TrackedByCount& a, const TrackedByCount& b) {
      return a.eventCount > b.eventCount;
    };
    std::priority_queue<TrackedByCount, std::vector<TrackedByCount>, decltype(moreOnTop)> fewest(
        moreOnTop);
    for (const auto& [key, record] : records_) fewest.push({record->EventCount(), key});
    while (fewest.size() > target) {
      records_.erase(fewest.top().key);
      fewest.pop();
    }
  }
}

NoisyProcessConfig NoisyProcessTracker::Config() {
  ReadLocked locked(lock_);
  return config_;
}

size_t NoisyProcessTracker::RecordCount() {
  ReadLocked locked(lock_);
  return records_.size();
}

std::shared_ptr<NoisyProcess> NoisyProcessTracker::FindRecord(const std::string& commandLine) {
  ReadLocked locked(lock_);
  const auto found = records_.find(commandLine);
  return found != records_.end() ? found->second : nullptr;
}

#include <algorithm>
#include <queue>
#include <vector>

#include "KDSUtilities.h"
#include "Log.h"
#include "PlatformTime.h"
#include "NoisyProcessTracker.h"
#include "ProcessCache.h"
#include "Value.h"

namespace {

constexpr size_t kCollapseStepLimit = 1000;
constexpr double kCollapseShare = 0.8;

std::string NoisyTimeText(uint64_t ticks) {
  std::string text;
  return KDSUtilities::FormatTimestampFileTime(text, ticks);
}

struct NoisyRanked {
  uint64_t rank;
  std::shared_ptr<NoisyProcess> record;
};

struct NoisyRankedLower {
  bool operator()(const NoisyRanked& a, const NoisyRanked& b) const { return a.rank < b.rank; }
};

using NoisyMaxHeap = std::priority_queue<NoisyRanked, std::vector<NoisyRanked>, NoisyRankedLower>;

// One element of "values"; InvalidState when the candidate was never sampled or named.
StatusCode WriteNoisyEntry(const NoisyProcess& record, Value::Map& entry) {
  if (!record.sampled.load()) return StatusCode::InvalidState;
  StatusCode status = entry.SetString("last_seen", NoisyTimeText(record.LastSeen()));
  if (status == StatusCode::Success) status = entry.SetU64("event_count", record.EventCount());
  if (status != StatusCode::Success) return status;
  Value::Map sample;
  {
    ReadLocked identity(record.identityLock);
    if (!record.identitySet.load()) return StatusCode::InvalidState;
    status = sample.SetString("executable", record.executable);
    if (status == StatusCode::Success) status = sample.SetString("command_line", record.commandLine);
    if (status == StatusCode::Success) status = sample.SetString("entity_id", record.entityId);
    if (status == StatusCode::Success) {
      status = sample.SetString("parent_command_line", record.parentCommandLine);
    }
  }
  if (status == StatusCode::Success) status = entry.SetMap("sample", sample);
  return status;
}

}  // namespace

StatusCode NoisyProcessTracker::BuildReport(Value::Map& metrics) {
  uint64_t windowStart = 0, windowEnd = 0;
  uint32_t minimum = 0;
  uint64_t lockedUs = 0;
  uint64_t since = PlatformTime::GetMonotonicUs();
  {
    WriteLocked locked(lock_);
    ComputeWindowLocked();
    PruneLocked();
    windowStart = windowStart_;
    windowEnd = windowEnd_;
    minimum = config_.minimumEventCount;
  }
  lockedUs += PlatformTime::GetMonotonicUs() - since;

  Candidates candidates;
  std::vector<std::shared_ptr<ProcessCacheEntry>> live;
  if (cache_->SnapshotEntries(live, false) != StatusCode::Success) {
    NV_LOG(LogError, "Failed to enrich noisy processes with current cached processes");
  }
  const uint64_t now = NowTicks();
  for (const auto& entry : live) {
    if (!entry || !entry->HasCommandLine()) continue;
    const std::string commandLine = entry->GetCommandLine();
    const auto found = candidates.find(commandLine);
    auto record = found != candidates.end() ? found->second : std::make_shared<NoisyProcess>();
    if (record->UpdateSample(entry, now) == StatusCode::Success) candidates[commandLine] = record;
  }
  live.clear();

  since = PlatformTime::GetMonotonicUs();
  {
    ReadLocked locked(lock_);
    for (const auto& [key, tracked] : records_) {
      const auto found = candidates.find(key);
      if (found == candidates.end()) {
        candidates.emplace(key, tracked);
        continue;
      }
      NoisyProcess& merged = *found->second;
      const uint64_t trackedSeen = tracked->LastSeen();
      const EventCountMap trackedCounts(tracked->counts);
      WriteLocked held(merged.lock);
      merged.lastSeen = std::max(merged.lastSeen, trackedSeen);
      merged.counts.Merge(trackedCounts);
    }
  }
  lockedUs += PlatformTime::GetMonotonicUs() - since;

  for (auto it = candidates.begin(); it != candidates.end();) {
    const uint64_t seen = it->second->LastSeen();
    const uint64_t events = it->second->EventCount();
    if (seen < windowStart) {
      NV_LOG(LogTrace, "Skipping noisy process [%s] last seen [%s] outside of window",
             it->first.c_str(), NoisyTimeText(seen).c_str());
      it = candidates.erase(it);
    } else if (events < minimum) {
      NV_LOG(LogTrace,
             "Skipping noisy process [%s] with event count [%lu] below minimum threshold of [%u]",
             it->first.c_str(), static_cast<unsigned long>(events), minimum);
      it = candidates.erase(it);
    } else {
      ++it;
    }
  }

  CollapseAncestors(candidates);

  NoisyMaxHeap ranking;
  for (const auto& [key, record] : candidates) ranking.push({record->EventCount(), record});

  Value::Map report;
  uint32_t maximum = 0;
  StatusCode status;
  since = PlatformTime::GetMonotonicUs();
  {
    WriteLocked locked(lock_);
    maximum = config_.maxNoisyProcessCount;
    status = report.SetString("window_start", NoisyTimeText(windowStart));
    if (status == StatusCode::Success) {
      status = report.SetString("window_end", NoisyTimeText(windowEnd));
    }
  }
  lastReportLockUs_.store(lockedUs + PlatformTime::GetMonotonicUs() - since);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  uint32_t written = 0;
  while (written < maximum && !ranking.empty()) {
    const std::shared_ptr<NoisyProcess> record = ranking.top().record;
    ranking.pop();
    Value::Map entry;
    if (WriteNoisyEntry(*record, entry) != StatusCode::Success) {
      NV_LOG(LogDebug, "Skipping noisy process [%s] that failed to serialize",
             record->GetName().c_str());
      continue;
    }
    status = report.AppendMap("values", entry);
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return status;
    }
    ++written;
  }
  status = metrics.SetMap("top_process_trees", report);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

void NoisyProcessTracker::CollapseAncestors(Candidates& candidates) {
  NoisyMaxHeap latest;
  for (const auto& [key, record] : candidates) latest.push({record->LastSeen(), record});
  while (!latest.empty()) {
    const std::shared_ptr<NoisyProcess> start = latest.top().record;
    latest.pop();
    const std::string name = start->GetName();
    if (candidates.count(name) == 0) continue;
    const std::string firstParent = start->ParentCommandLine();
    if (firstParent.empty() || firstParent == name) continue;

    std::vector<std::string> visited;
    std::shared_ptr<NoisyProcess> cur = start;
    for (size_t steps = 0; steps < kCollapseStepLimit;) {
      const std::string parentLine = cur->ParentCommandLine();
      const auto parent = candidates.find(parentLine);
      if (parent == candidates.end()) break;
      const uint64_t parentEvents = parent->second->EventCount();
      if (parentEvents == 0) break;
      const uint64_t curEvents = cur->EventCount();
      if (curEvents < parentEvents &&
          !(static_cast<double>(curEvents) / static_cast<double>(parentEvents) > kCollapseShare)) {
        break;
      }
      if (parentLine == name ||
          std::find(visited.begin(), visited.end(), parentLine) != visited.end()) {
        break;
      }
      visited.push_back(parentLine);
      cur = parent->second;
      ++steps;
    }
    for (const std::string& line : visited) {
      NV_LOG(LogTrace, "Skipping noisy process [%s] due to noisier descendant process",
             line.c_str());
      candidates.erase(line);
    }
  }
}

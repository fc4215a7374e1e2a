#include "DocumentVolumeMonitor.h"

#include "Log.h"

namespace {

void Add(DocumentVolumeMonitor::Counts& counts, uint64_t bytes, bool suppressed) {
  if (suppressed) {
    ++counts.suppressed;
    counts.suppressedBytes += bytes;
  } else {
    ++counts.sent;
    counts.sentBytes += bytes;
  }
}

}  // namespace

DocumentVolumeMonitor& DocumentVolumeMonitor::Global() {
  static auto* monitor = new DocumentVolumeMonitor();
  return *monitor;
}

const char* DocumentVolumeMonitor::KindName(uint32_t kind) {
  static const char* const names[kKindCount + 1] = {
      nullptr,        "file_events", "registry_events",      "network_events",
      "process_events", "library_events", "volume_device_events", "dns_events",
      "security_events", "alerts",  "diagnostic_alerts",    "api_events"};
  return kind <= kKindCount ? names[kind] : nullptr;
}

void DocumentVolumeMonitor::Count(uint32_t kind, uint64_t bytes, bool suppressed,
                                  const std::string& source, const std::string& manifestType) {
  if (kind == 0 || kind > kKindCount) return;
  RolloutCounter rollout;
  {
    ScopedLock locked(lock_);
    Add(kinds_[kind], bytes, suppressed);
    if (!source.empty()) Add(named_[{kind, source}], bytes, suppressed);
    rollout = rollout_;
  }
  if (kind != Alerts && kind != DiagnosticAlerts) return;
  if (manifestType.empty()) {
    if (kind == Alerts) {
      NV_LOG(LogDebug, "Unknown alert manifest type");
    } else {
      NV_LOG(LogDebug, "Unknown diagnostic alert manifest type");
    }
    return;
  }
  // The roll-out's own lock is taken only once the counts' lock is free.
  if (manifestType != "stable" && rollout) rollout(kind == DiagnosticAlerts, !suppressed);
}

void DocumentVolumeMonitor::SetRolloutCounter(RolloutCounter counter) {
  ScopedLock locked(lock_);
  rollout_ = std::move(counter);
}

DocumentVolumeMonitor::Counts DocumentVolumeMonitor::Get(uint32_t kind) const {
  if (kind == 0 || kind > kKindCount) return {};
  ScopedLock locked(lock_);
  return kinds_[kind];
}

DocumentVolumeMonitor::Counts DocumentVolumeMonitor::Get(uint32_t kind,
                                                         const std::string& name) const {
  ScopedLock locked(lock_);
  const auto found = named_.find({kind, name});
  return found == named_.end() ? Counts{} : found->second;
}

std::map<uint32_t, DocumentVolumeMonitor::KindCounts> DocumentVolumeMonitor::Snapshot() const {
  std::map<uint32_t, KindCounts> kinds;
  ScopedLock locked(lock_);
  for (uint32_t kind = 1; kind <= kKindCount; ++kind) kinds[kind].counts = kinds_[kind];
  for (const auto& [key, counts] : named_) kinds[key.first].sources[key.second] = counts;
  return kinds;
}

void DocumentVolumeMonitor::Reset() {
  ScopedLock locked(lock_);
  for (Counts& counts : kinds_) counts = {};
  named_.clear();
}

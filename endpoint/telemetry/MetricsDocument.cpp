#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "AgentGlobals.h"
#include "DocumentVolumeMonitor.h"
#include "EventFilterMetrics.h"
#include "Exceptionlist.h"
#include "KDS.h"
#include "KDSEvent.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "Metadata.h"
#include "MetricsBlocks.h"
#include "NoisyProcessTracker.h"
#include "PerformanceMonitor.h"
#include "PlatformTime.h"
#include "ReputationLookups.h"
#include "RulesEngine.h"
#include "SystemImpactTable.h"
#include "TraceStatus.h"
#include "Value.h"

namespace MetricsBlocks {

namespace {

constexpr uint64_t kShortLivedMs = 5000;

uint64_t CpuMsOfThread(const ThreadTimes& times) {
  const auto seconds = static_cast<uint64_t>(times.userCpu.tv_sec + times.systemCpu.tv_sec);
  const auto nanoseconds = static_cast<uint64_t>(times.userCpu.tv_nsec + times.systemCpu.tv_nsec);
  return seconds * 1000 + nanoseconds / 1000000;
}

StatusCode AppendCounters(Value::Map& into, const DocumentVolumeMonitor::Counts& counts) {
  StatusCode status = into.SetU64("sent_count", counts.sent);
  if (status == StatusCode::Success) status = into.SetU64("sent_bytes", counts.sentBytes);
  if (status == StatusCode::Success) status = into.SetU64("suppressed_count", counts.suppressed);
  if (status == StatusCode::Success)
    status = into.SetU64("suppressed_bytes", counts.suppressedBytes);
  return status;
}

}  // namespace

bool MetricsOf(Value::Map& document, Value::Map& metrics) {
  Value::Map zivededi;
  StatusCode status = document.GetOrAddMap("Zivededi", zivededi);
  if (status == StatusCode::Success) status = zivededi.GetOrAddMap("metrics", metrics);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status == StatusCode::Success;
}

std::vector<ThreadCpu> RankThreads(const std::vector<std::shared_ptr<ThreadInfo>>& threads,
                                   uint64_t nowMs) {
  std::vector<ThreadCpu> ranked;
  ranked.reserve(threads.size());
  for (const auto& info : threads) {
    if (!info) continue;
    const uint64_t end = info->times.endMonotonicMs != 0 ? info->times.endMonotonicMs : nowMs;
    const uint64_t start = info->times.startMonotonicMs;
    const uint64_t lifetime = end > start ? end - start : 0;
    ThreadCpu entry{info->name, false, 0};
    if (lifetime > kShortLivedMs) {
      entry.hasMean = true;
      entry.mean = 100.0 * static_cast<double>(CpuMsOfThread(info->times)) /
                   static_cast<double>(lifetime);
    }
    ranked.push_back(std::move(entry));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const ThreadCpu& a, const ThreadCpu& b) {
    if (a.hasMean != b.hasMean) return a.hasMean;
    return a.hasMean && a.mean > b.mean;
  });
  return ranked;
}

void WriteThreads(Value::Map& metrics, const std::vector<ThreadCpu>& threads) {
  StatusCode status = metrics.AddVector("threads");
  for (const ThreadCpu& thread : threads) {
    if (status != StatusCode::Success) break;
    Value::Map entry;
    status = entry.SetString("name", thread.name);
    if (status == StatusCode::Success && thread.hasMean)
      status = entry.SetAtPath("cpu.mean", true, thread.mean);
    if (status == StatusCode::Success) status = metrics.AppendMap("threads", entry);
  }
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

void WriteDisks(Value::Map& metrics, const std::vector<SystemLib::MountEntry>& mounts,
                dev_t agentDevice, const DeviceOfPath& deviceOf) {
  StatusCode status = metrics.AddVector("disks");
  for (const SystemLib::MountEntry& mount : mounts) {
    if (status != StatusCode::Success) break;
    const uint64_t freeBlocks = mount.type == "apfs" ? mount.availableBlocks : mount.freeBlocks;
    Value::Map disk;
    status = disk.SetString("mount", mount.mountPoint);
    if (status == StatusCode::Success) status = disk.SetString("device", mount.device);
    if (status == StatusCode::Success) status = disk.SetString("fstype", mount.type);
    if (status == StatusCode::Success)
      status = disk.SetU64("total", mount.totalBlocks * mount.fragmentSize);
    if (status == StatusCode::Success)
      status = disk.SetU64("free", freeBlocks * mount.fragmentSize);
    dev_t device = 0;
    if (status == StatusCode::Success && agentDevice != 0 && deviceOf(mount.mountPoint, device) &&
        device == agentDevice) {
      status = disk.SetBool("endpoint_drive", true);
    }
    if (status == StatusCode::Success) status = metrics.AppendMap("disks", disk);
  }
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

void WriteUptime(Value::Map& metrics, uint64_t nowMs, uint64_t trackingStartMs) {
  Value::Map uptime;
  StatusCode status = metrics.GetOrAddMap("uptime", uptime);
  if (status == StatusCode::Success) status = uptime.SetU64("system", nowMs / 1000);
  if (status == StatusCode::Success)
    status = uptime.SetU64("endpoint", (nowMs - trackingStartMs) / 1000);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

void WriteDocumentsVolume(Value::Map& metrics) {
  const auto kinds = DocumentVolumeMonitor::Global().Snapshot();
  DocumentVolumeMonitor::Counts overall;
  Value::Map volume;
  StatusCode status = metrics.GetOrAddMap("documents_volume", volume);
  for (const auto& [kind, entry] : kinds) {
    if (status != StatusCode::Success) break;
    const char* name = DocumentVolumeMonitor::KindName(kind);
    if (name == nullptr) {
      NV_LOG(LogDebug, "Unexpected document type %d", static_cast<int>(kind));
      status = StatusCode::UnexpectedFailure;
      break;
    }
    overall.sent += entry.counts.sent;
    overall.sentBytes += entry.counts.sentBytes;
    overall.suppressed += entry.counts.suppressed;
    overall.suppressedBytes += entry.counts.suppressedBytes;
    Value::Map block;
    status = AppendCounters(block, entry.counts);
    for (const auto& [source, counts] : entry.sources) {
      if (status != StatusCode::Success) break;
      Value::Map item;
      status = item.SetString("source", source);
      if (status == StatusCode::Success) status = AppendCounters(item, counts);
      if (status == StatusCode::Success) status = block.AppendMap("sources", item);
    }
    if (status == StatusCode::Success) status = volume.SetMap(name, block);
  }
  if (status == StatusCode::Success) {
    Value::Map block;
    status = AppendCounters(block, overall);
    if (status == StatusCode::Success) status = volume.SetMap("overall", block);
  }
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

void WriteRuleCosts(Value::Map& metrics, const std::vector<RulqLib::RuleTime>& rules,
                    uint64_t nowMs, uint64_t trackingStartMs) {
  const uint64_t elapsed = nowMs - trackingStartMs;
  StatusCode status = metrics.AddVector("malicious_behavior_rules");
  for (const RulqLib::RuleTime& rule : rules) {
    if (status != StatusCode::Success) break;
    double percent = 0;
    if (elapsed > kShortLivedMs) {
      percent = static_cast<double>(rule.evaluationNs / 1000000) / static_cast<double>(elapsed) *
                100.0;
    }
    Value::Map entry;
    status = entry.SetString("id", rule.ruleId);
    if (status == StatusCode::Success) status = entry.SetDouble("endpoint_uptime_percent", percent);
    if (status == StatusCode::Success) status = metrics.AppendMap("malicious_behavior_rules", entry);
  }
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

void WriteSystemImpact(Value::Map& metrics) {
  struct Copied {
    const SystemImpact::Record* record;
    std::array<SystemImpact::DayPair, SystemImpact::kSlotCount> weeks;
  };
  const auto records = SystemImpact::Table::Instance().Records();
  std::vector<Copied> copies;
  copies.reserve(records.size());
  // One record's lock at a time: a Finish of another executable never waits for the block.
  for (const auto& record : records) {
    if (record) copies.push_back({record.get(), record->Weeks()});
  }
  constexpr size_t kReported = 20;
  std::vector<const Copied*> order;
  order.reserve(copies.size());
  for (const Copied& copy : copies) order.push_back(&copy);
  const size_t reported = std::min(kReported, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(reported),
                    order.end(), [](const Copied* a, const Copied* b) {
                      return a->weeks[SystemImpact::kOverallSlot].processingMs >
                             b->weeks[SystemImpact::kOverallSlot].processingMs;
                    });
  metrics.Remove("system_impact");
  StatusCode status = metrics.AddVector("system_impact");
  for (size_t i = 0; i < reported && status == StatusCode::Success; ++i) {
    const Copied& copy = *order[i];
    Value::Map entry, process;
    status = entry.GetOrAddMap("process", process);
    if (status == StatusCode::Success) status = process.SetString("executable", copy.record->Name());
    for (int32_t type = 0; type <= SystemImpact::kImpactTypeCount && status == StatusCode::Success;
         ++type) {
      const bool overall = type == SystemImpact::kImpactTypeCount;
      const size_t slot = overall ? SystemImpact::kOverallSlot : static_cast<size_t>(type) + 1;
      const SystemImpact::DayPair week = copy.weeks[slot];
      if (!overall && week.processingMs == 0 && week.idleMs == 0) continue;
      Value::Map times;
      status = entry.GetOrAddMap(overall ? "overall" : SystemImpact::ImpactTypeName(type), times);
      if (status == StatusCode::Success) status = times.SetU64("week_ms", week.processingMs);
      if (status == StatusCode::Success) status = times.SetU64("week_idle_ms", week.idleMs);
    }
    if (status == StatusCode::Success) status = metrics.AppendMap("system_impact", entry);
  }
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

}  // namespace MetricsBlocks

namespace Metadata {

namespace {

constexpr DocumentKind kMetricsKind = 12;

bool DeviceOfMountPoint(const std::string& path, dev_t& device) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  device = info.st_dev;
  return true;
}

dev_t DeviceOfOwnProgram() {
  char path[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return 0;
  struct stat info {};
  if (stat(path, &info) != 0) return 0;
  return info.st_dev;
}

std::function<StatusCode(Value::Map&)>& NoisyProcessReport() {
  static auto* report = new std::function<StatusCode(Value::Map&)>();
  return *report;
}

uint64_t TrackingStartMs() {
  const int64_t start = AgentGlobals::Instance().AgentStartMs.Get();
  return start > 0 ? static_cast<uint64_t>(start) : 0;
}

}  // namespace

void AddUptime(Value::Map& document) {
  Value::Map metrics;
  if (!MetricsBlocks::MetricsOf(document, metrics)) return;
  MetricsBlocks::WriteUptime(metrics, PlatformTime::GetMonotonicMs(), TrackingStartMs());
}

void AddThreads(Value::Map& document) {
  std::vector<std::shared_ptr<ThreadInfo>> threads;
  std::map<std::string, uint64_t> counts;
  const StatusCode status = ThreadTable::Instance().Snapshot(threads, counts);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  Value::Map metrics;
  if (!MetricsBlocks::MetricsOf(document, metrics)) return;
  MetricsBlocks::WriteThreads(metrics,
                              MetricsBlocks::RankThreads(threads, PlatformTime::GetMonotonicMs()));
}

void AddDisks(Value::Map& document) {
  const dev_t own = DeviceOfOwnProgram();
  std::vector<SystemLib::MountEntry> mounts;
  const StatusCode status = SystemLib::GetMountPoints(mounts);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  Value::Map metrics;
  if (!MetricsBlocks::MetricsOf(document, metrics)) return;
  MetricsBlocks::WriteDisks(metrics, mounts, own, &DeviceOfMountPoint);
}

void AddSystemImpact(Value::Map& document) {
  Value::Map metrics;
  if (MetricsBlocks::MetricsOf(document, metrics)) MetricsBlocks::WriteSystemImpact(metrics);
}

void AddRuleCosts(Value::Map& document) {
  std::vector<RulqLib::RuleTime> rules;
  RulesEngine::Global().GetRuleTimes(rules);
  Value::Map metrics;
  if (!MetricsBlocks::MetricsOf(document, metrics)) return;
  MetricsBlocks::WriteRuleCosts(metrics, rules, PlatformTime::GetMonotonicMs(), TrackingStartMs());
}

void AddExceptionListMetrics(Value::Map& document) {
  Value::Map metrics, exceptionList;
  if (!MetricsBlocks::MetricsOf(document, metrics)) return;
  const StatusCode status = metrics.GetOrAddMap("exception_list", exceptionList);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  Exceptionlist::Global().AddMetrics(exceptionList);
}

void SetNoisyProcessReport(std::function<StatusCode(Value::Map& metrics)> report) {
  NoisyProcessReport() = std::move(report);
}

void AddDocumentMetrics(Value::Map& document) {
  StatusCode status = KDS::WriteStampedEnvelope(document, kMetricsKind);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  AddUptime(document);
  AddThreads(document);
  BuildEndpointMetrics(document);
  AddDisks(document);
  AddSystemImpact(document);
  Value::Map metrics;
  if (MetricsBlocks::MetricsOf(document, metrics)) MetricsBlocks::WriteDocumentsVolume(metrics);
  AddRuleCosts(document);
  Artifacts::AddEventFilterMetrics(document);
  AddExceptionListMetrics(document);
  ReputationLookups::Add(document);
  const auto& report = NoisyProcessReport();
  if (MetricsBlocks::MetricsOf(document, metrics)) {
    status = report ? report(metrics) : NoisyProcessTracker::Global().BuildReport(metrics);
    if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  }
}

}  // namespace Metadata

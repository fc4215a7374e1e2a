#include "PerformanceMonitor.h"

#include <unistd.h>

#include <string>

#include "AgentGlobals.h"
#include "Log.h"
#include "MetricsBlocks.h"
#include "PlatformTime.h"
#include "ProcFile.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

constexpr uint64_t kIdleKeptMs = 10000;

StatusCode ReadOwnCpu(uint64_t& userNs, uint64_t& systemNs) {
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return StatusCode::UnexpectedFailure;
  const std::string path = "/proc/" + std::to_string(getpid()) + "/stat";
  ProcFile::StatInfo stat;
  const StatusCode status = ProcFile::ParseStat(path.c_str(), stat);
  if (status != StatusCode::Success) return status;
  userNs = static_cast<uint64_t>(static_cast<double>(stat.utime) / static_cast<double>(ticks) * 1e9);
  systemNs = static_cast<uint64_t>(static_cast<double>(stat.stime) / static_cast<double>(ticks) * 1e9);
  return StatusCode::Success;
}

StatusCode ReadOwnResident(uint64_t& bytes) {
  const std::string path = "/proc/" + std::to_string(getpid()) + "/statm";
  ProcFile::StatmInfo statm;
  const StatusCode status = ProcFile::ParseStatm(path.c_str(), statm);
  if (status == StatusCode::Success) bytes = statm.resident;
  return status;
}

uint32_t OnlineProcessors() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<uint32_t>(count) : 1;
}

double Percent(uint64_t current, uint64_t previous, double seconds, const char* invalid) {
  if (current == 0 && previous == 0) {
    NV_LOG(LogDebug, "%s", invalid);
    return 0;
  }
  if (seconds <= 0) return 0;
  return (static_cast<double>(current) - static_cast<double>(previous)) / 1e9 / seconds * 100;
}

}  // namespace

PerformanceMonitor::PerformanceMonitor() { ResetStatistics(); }

PerformanceMonitor::~PerformanceMonitor() { Stop(); }

PerformanceMonitor& PerformanceMonitor::Instance() {
  static PerformanceMonitor monitor;
  return monitor;
}

void PerformanceMonitor::SetReaders(Readers readers) {
  std::lock_guard<std::mutex> hold(dataMutex_);
  if (!readers.cpu) readers.cpu = &ReadOwnCpu;
  if (!readers.resident) readers.resident = &ReadOwnResident;
  if (!readers.monotonicMs) readers.monotonicMs = [] { return PlatformTime::GetMonotonicMs(); };
  if (!readers.processors) readers.processors = &OnlineProcessors;
  readers_ = std::move(readers);
}

void PerformanceMonitor::ResetStatistics() {
  if (!readers_.cpu) {
    readers_.cpu = &ReadOwnCpu;
    readers_.resident = &ReadOwnResident;
    readers_.monotonicMs = [] { return PlatformTime::GetMonotonicMs(); };
    readers_.processors = &OnlineProcessors;
  }
  cpu_ = std::make_unique<RunningStats>();
  resident_ = std::make_unique<RunningStats>();
  processors_ = readers_.processors();
  if (processors_ == 0) processors_ = 1;
  histogram_.fill(0);
  haveBaseline_ = false;
}

void PerformanceMonitor::Start() {
  Shutdown();
  if (worker_.IsRunning()) {
    NV_LOG(LogError, "Failed to start performance monitor thread (%s)",
           StatusCode::GetName(StatusCode::InvalidState));
    return;
  }
  event_.Reset();
  worker_.Reset();
  const StatusCode status = worker_.Start(&PerformanceMonitor::WorkerMain, this);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to start performance monitor thread (%s)", StatusCode::GetName(status));
    return;
  }
  NV_LOG(LogInfo, "Performance monitor started successfully");
}

void PerformanceMonitor::Stop() {
  if (!worker_.IsRunning()) return;
  event_.SignalStop();
  worker_.Join();
  worker_.Reset();
  NV_LOG(LogInfo, "Performance monitor stopped successfully");
}

void PerformanceMonitor::Shutdown() {
  Stop();
  std::lock_guard<std::mutex> hold(dataMutex_);
  ResetStatistics();
}

void PerformanceMonitor::TakeBaseline() {
  std::lock_guard<std::mutex> hold(dataMutex_);
  uint64_t user = 0, system = 0;
  if (readers_.cpu(user, system) != StatusCode::Success) return;
  previousUserNs_ = user;
  previousSystemNs_ = system;
  previousSeconds_ = readers_.monotonicMs() / 1000;
  haveBaseline_ = true;
}

void PerformanceMonitor::Cycle() {
  {
    std::lock_guard<std::mutex> hold(dataMutex_);
    uint64_t user = 0, system = 0;
    const uint64_t nowMs = readers_.monotonicMs();
    const uint64_t seconds = nowMs / 1000;
    if (readers_.cpu(user, system) != StatusCode::Success) {
      // The last good reading stays the baseline: the next cycle is not charged with all the
      // CPU time since the process started.
      NV_LOG(LogDebug, "failed to collect cpu usage information from os");
      NV_LOG(LogDebug, "Failed to update cpu usage information");
    } else {
      if (haveBaseline_) {
        const double span = static_cast<double>(static_cast<int64_t>(seconds - previousSeconds_));
        const double userPercent =
            Percent(user, previousUserNs_, span, "user cpu usage information is invalid");
        const double systemPercent =
            Percent(system, previousSystemNs_, span, "system cpu usage information is invalid");
        const double total = userPercent + systemPercent;
        const int64_t start = AgentGlobals::Instance().AgentStartMs.Get();
        const bool early = start <= 0 || nowMs - static_cast<uint64_t>(start) <= kIdleKeptMs;
        if (total <= 0 && systemPercent <= 0 && userPercent <= 0 && !early) {
          NV_LOG(LogDebug, "system cpu usage information is invalid");
        } else {
          cpu_->AddSample(total);
          uint32_t bucket = static_cast<uint32_t>(total > 0 ? total : 0) / (5 * processors_);
          if (bucket >= kBuckets) bucket = kBuckets - 1;
          ++histogram_[bucket];
        }
      }
      previousUserNs_ = user;
      previousSystemNs_ = system;
      previousSeconds_ = seconds;
      haveBaseline_ = true;
    }
    uint64_t resident = 0;
    const StatusCode read = readers_.resident(resident);
    if (read == StatusCode::Success) {
      resident_->AddSample(static_cast<double>(resident));
    } else {
      NV_TRACE_SET(read);
    }
  }
  queryable_.store(true);
}

PerformanceMonitor::Snapshot PerformanceMonitor::TakeSnapshot() const {
  std::lock_guard<std::mutex> hold(dataMutex_);
  Snapshot snapshot;
  cpu_->GetSnapshot(snapshot.cpu);
  resident_->GetSnapshot(snapshot.resident);
  snapshot.processors = processors_;
  snapshot.histogram = histogram_;
  return snapshot;
}

intptr_t PerformanceMonitor::WorkerMain(void* self) {
  auto* monitor = static_cast<PerformanceMonitor*>(self);
  if (monitor == nullptr) return StatusCode::InvalidParameter;
  monitor->TakeBaseline();
  const uint32_t waitMs = WaitEvent::SecondsToMs(kPeriodSeconds);
  while (monitor->event_.Wait(waitMs) != WaitEvent::Stopped) monitor->Cycle();
  monitor->queryable_.store(false);
  NV_LOG(LogInfo, "Performance monitor worker thread shut down, result = %d %s", 0,
         StatusCode::GetName(StatusCode::Success));
  return 0;
}

namespace Metadata {

void BuildEndpointMetrics(Value::Map& document) {
  Value::Map metrics, cpu, cpuEndpoint, memory, memoryEndpoint, memoryPrivate;
  if (!MetricsBlocks::MetricsOf(document, metrics)) return;
  StatusCode status = metrics.GetOrAddMap("cpu", cpu);
  if (status == StatusCode::Success) status = cpu.GetOrAddMap("endpoint", cpuEndpoint);
  if (status == StatusCode::Success) status = metrics.GetOrAddMap("memory", memory);
  if (status == StatusCode::Success) status = memory.GetOrAddMap("endpoint", memoryEndpoint);
  if (status == StatusCode::Success) status = memoryEndpoint.GetOrAddMap("private", memoryPrivate);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  PerformanceMonitor& monitor = PerformanceMonitor::Instance();
  if (!monitor.Queryable()) {
    NV_LOG(LogInfo, "Performance monitor is not queryable yet");
    NV_TRACE_SET(StatusCode::InvalidState);
    return;
  }
  const PerformanceMonitor::Snapshot s = monitor.TakeSnapshot();
  if (s.processors != 0) {
    cpuEndpoint.SetDouble("mean", s.cpu.mean / s.processors);
    cpuEndpoint.SetDouble("latest", s.cpu.last / s.processors);
  }
  Value::Map histogram;
  if (cpuEndpoint.GetOrAddMap("histogram", histogram) == StatusCode::Success) {
    histogram.AddVector("counts");
    histogram.AddVector("values");
    for (size_t i = 0; i < PerformanceMonitor::kBuckets; ++i) {
      if (histogram.AppendU64("counts", s.histogram[i]) != StatusCode::Success)
        NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
      if (histogram.AppendU64("values", (i + 1) * 5) != StatusCode::Success)
        NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    }
  }
  memoryPrivate.SetU64("mean", static_cast<uint64_t>(s.resident.mean));
  memoryPrivate.SetU64("latest", static_cast<uint64_t>(s.resident.last));
}

}  // namespace Metadata

#include "TtyIO.h"

#include <time.h>

#include "Cron.h"
#include "Event.h"
#include "EventPerformanceMonitor.h"
#include "EventSources.h"
#include "EventTime.h"
#include "Log.h"
#include "StringLib.h"
#include "TraceStatus.h"

namespace {

constexpr uint32_t kTextOutputOpcode = 13;
constexpr uint32_t kCronPeriodSeconds = 5;

using TtyBuffer = EventSources::TtyIOBuffer;

// Caller holds the IO buffer mutex.
void FlushTtyIOBuffer(EventSources& sources, uint32_t pid, uint64_t nowMs, TtyBuffer& buffer) {
  if (buffer.text.empty() || buffer.dataLimitReached) return;
  if ((buffer.flushedBytes >> 10) >= sources.ttyIoMaxKbPerProcess.load()) {
    NV_LOG(LogDebug, "Data limit reached for process %d", static_cast<int>(pid));
    buffer.dataLimitReached = true;
  }
  auto event = MakeProcessEvent(false);
  event->SetOpcode(kTextOutputOpcode);
  event->SetIoType("tty");
  event->SetIoData(buffer.text);
  event->SetIoBytesCaptured(static_cast<uint32_t>(buffer.text.size()));
  event->SetTtyWinsizeRows(buffer.rows);
  event->SetTtyWinsizeColumns(buffer.columns);
  event->SetIoBytesSkipped(buffer.skippedBytes);
  event->SetIoBytesSkippedMeta(buffer.skippedEntries);
  event->SetIoMaxBytesPerProcessExceeded(buffer.dataLimitReached);
  uint64_t ticks = 0;
  if (EventTime::BootToTicks(nowMs * 1000000ull, ticks)) event->SetTimestamp(ticks);
  event->SetPid(static_cast<int32_t>(pid));
  event->SetPerformanceEntry(EventPerformanceMonitor::Create(4, ""));
  event->CaptureSource = static_cast<uint32_t>(sources.terminalCaptureSource);
  SubmitToSink(event);

  buffer.flushedBytes += buffer.text.size();
  buffer.text.clear();
  buffer.rows = 0;
  buffer.columns = 0;
  buffer.lastTimeMs = nowMs;
  buffer.skippedBytes = 0;
  buffer.skippedEntries.clear();
  NV_LOG(LogDebug, "IO buffer flushed for process %d", static_cast<int>(pid));
}

IoBytesSkippedEntryNested SkippedEntry(size_t textLength, uint64_t truncated) {
  IoBytesSkippedEntryNested entry;
  entry.SetOffset(static_cast<uint32_t>(textLength + 1));
  entry.SetLength(static_cast<uint32_t>(truncated));
  return entry;
}

}  // namespace

uint64_t TtyIONowMs(const EventSources& sources) {
  if (sources.ttyClockMs != nullptr) return sources.ttyClockMs();
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000ull + static_cast<uint64_t>(now.tv_nsec) / 1000000ull;
}

uint32_t GetTtyOwner(const std::string& deviceKey) {
  const auto& owners = EventSources::Instance().TtyDeviceOwners;
  const auto found = owners.find(deviceKey);
  return found == owners.end() ? 0 : found->second;
}

StatusCode AppendTtyIO(uint32_t pid, uint64_t timeMs, uint16_t major, uint16_t minor,
                       const char* text, size_t length, uint64_t truncated, uint16_t rows,
                       uint16_t columns) {
  EventSources& sources = EventSources::Instance();
  const std::string key = std::to_string(major) + "-" + std::to_string(minor);
  const uint32_t owner = GetTtyOwner(key);
  if (owner == 0) {
    sources.TtyDeviceOwners[key] = pid;
  } else if (owner != pid) {
    NV_LOG(LogDebug, "TTY device ownership changed, flushing process %d", static_cast<int>(owner));
    {
      ScopedLock hold(sources.ttyIoMutex);
      const auto found = sources.TtyIOBuffers.find(owner);
      if (found == sources.TtyIOBuffers.end()) {
        NV_LOG(LogWarning, "IO buffer not found for process %d", static_cast<int>(owner));
      } else {
        FlushTtyIOBuffer(sources, owner, timeMs, found->second);
      }
    }
    sources.TtyDeviceOwners[key] = pid;
  }
  if (length == 0) return StatusCode::Success;

  std::string sanitised;
  bool replaced = false, needsEscaping = false;
  const StatusCode status =
      StringLib::SanitizeUtf8ForJson(text, length, sanitised, replaced, needsEscaping);
  if (status != StatusCode::Success) return status;

  {
    ScopedLock hold(sources.ttyIoMutex);
    const auto found = sources.TtyIOBuffers.find(pid);
    if (found == sources.TtyIOBuffers.end()) {
      TtyBuffer buffer;
      buffer.text = std::move(sanitised);
      buffer.rows = rows;
      buffer.columns = columns;
      buffer.lastTimeMs = timeMs;
      buffer.skippedBytes = truncated;
      if (truncated != 0) buffer.skippedEntries.push_back(SkippedEntry(buffer.text.size(), truncated));
      sources.TtyIOBuffers.emplace(pid, std::move(buffer));
      NV_LOG(LogDebug, "Adding IO buffer for process %d", static_cast<int>(pid));
    } else if (!found->second.dataLimitReached) {
      TtyBuffer& buffer = found->second;
      buffer.text += sanitised;
      if (rows > buffer.rows) {
        NV_LOG(LogDebug, "Terminal rows updated to %d for process %d", rows, static_cast<int>(pid));
        buffer.rows = rows;
      }
      if (columns > buffer.columns) {
        NV_LOG(LogDebug, "Terminal columns updated to %d for process %d", columns,
               static_cast<int>(pid));
        buffer.columns = columns;
      }
      if (truncated != 0) {
        buffer.skippedEntries.push_back(SkippedEntry(buffer.text.size(), truncated));
        buffer.skippedBytes += truncated;
      }
    }
  }

  ScopedLock hold(sources.ttyIoMutex);
  const auto found = sources.TtyIOBuffers.find(pid);
  if (found == sources.TtyIOBuffers.end()) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  if ((found->second.text.size() >> 10) >= sources.ttyIoMaxKbPerEvent.load()) {
    NV_LOG(LogDebug, "Buffer size too big, flushing");
    FlushTtyIOBuffer(sources, pid, timeMs, found->second);
  }
  return StatusCode::Success;
}

void FlushTtyIOOnExit(uint32_t pid, uint64_t timeMs) {
  EventSources& sources = EventSources::Instance();
  ScopedLock hold(sources.ttyIoMutex);
  const auto found = sources.TtyIOBuffers.find(pid);
  if (found == sources.TtyIOBuffers.end()) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return;
  }
  NV_LOG(LogDebug, "Forcing flush on process exit");
  FlushTtyIOBuffer(sources, pid, timeMs, found->second);
  sources.TtyIOBuffers.erase(found);
}

void FlushStaleTtyIOBuffers(bool force) {
  EventSources& sources = EventSources::Instance();
  ScopedLock hold(sources.ttyIoMutex);
  // The chunks' clock: a monotonic "now" would fall behind them by every suspend.
  const uint64_t now = TtyIONowMs(sources);
  const uint64_t limitMs = sources.ttyIoMaxIntervalSeconds.load() * 1000ull;
  for (auto& [pid, buffer] : sources.TtyIOBuffers) {
    if (!force && !(limitMs < now - buffer.lastTimeMs)) continue;
    NV_LOG(LogDebug, "Buffer is stale (force=%s), flushing process %d", force ? "true" : "false",
           static_cast<int>(pid));
    FlushTtyIOBuffer(sources, pid, now, buffer);
  }
}

void TtyIOCronHandler(void*) {
  NV_LOG(LogDebug, "TtyIOCronHandler invoked");
  FlushStaleTtyIOBuffers(false);
}

void AddTtyIOCronJob() {
  Cron* cron = Cron::Get();
  if (cron == nullptr) {
    NV_LOG(LogWarning, "AddTtyIOCronJob(): Failed to get valid cron pointer");
    return;
  }
  // A restart of the watchers must not add a second job.
  cron->RemoveJob(&TtyIOCronHandler);
  const StatusCode status = cron->AddJob(&TtyIOCronHandler, nullptr, kCronPeriodSeconds);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

void RemoveTtyIOCronJob() {
  if (Cron* cron = Cron::Get()) cron->RemoveJob(&TtyIOCronHandler);
}

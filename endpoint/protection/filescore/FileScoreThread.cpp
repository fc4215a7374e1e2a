#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Cgroup.h"
#include "EventPerformanceMonitor.h"
#include "File.h"
#include "FileScore.h"
#include "Log.h"
#include "PlatformTime.h"
#include "TraceStatus.h"
#include "Trust.h"
#include "Value.h"

namespace {

constexpr size_t kClassifyBatch = 12;
constexpr uint32_t kClassifyWaitMs = 1000;
constexpr uint64_t kAliveReportMs = 30000;

// An ELF header of a relocatable, executable or shared object, or the test-file marker.
bool LooksScannable(int fd) {
  unsigned char head[18] = {};
  const ssize_t got = pread(fd, head, sizeof head, 0);
  if (got >= 4 && head[0] == 'X' && head[1] == '5' && head[2] == 'O' && head[3] == '!') return true;
  if (got < static_cast<ssize_t>(sizeof head)) return false;
  if (head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return false;
  const unsigned type = head[5] == 2 ? (unsigned{head[16]} << 8) | head[17]
                                     : (unsigned{head[17]} << 8) | head[16];
  return type >= 1 && type <= 3;
}

}  // namespace

namespace FileScore {

void HandleQueuedEvents(std::vector<std::shared_ptr<FileScoreEvent>>& events) {
  State& state = GetState();
  for (auto& event : events) {
    if (state.stopping.load()) {
      NV_TRACE_SET(StatusCode::InvalidState);
      events.clear();
      return;
    }
    if (const auto monitor = event->Monitor()) {
      monitor->StopQueueTimer();
    } else {
      NV_TRACE_SET(StatusCode::NotFound);
    }
    std::shared_ptr<Value::Map> document;
    if (event->SetEventFields(document, 5, state.productionPrevention.load(),
                              DocumentWithoutClassification) != StatusCode::Success ||
        !document) {
      continue;
    }
    if (Trust::HasEntries() && Trust::IsTrusted(*document)) {
      event->trustState = TrustTrusted;
      continue;
    }
    if (IsExcepted(*document)) {
      event->production = FileScoreResult{};
      event->diagnostic = FileScoreResult{};
      event->production.valid = event->diagnostic.valid = true;
      if (event->HasVersion()) {
        FileScoreCache::Global().Update(event->GetPath(), event->Version(), true, true);
      }
      continue;
    }
    if (!event->HasContent()) {
      const StatusCode opened = event->OpenFile(nullptr);
      if (opened != StatusCode::Success) {
        NV_LOG(LogDebug, "Failed to load file %s due to %s", event->GetPath().c_str(),
               StatusCode::GetName(opened));
        continue;
      }
    }
    if (event->BuildAlert(document, DocumentWithoutClassification, 2) != StatusCode::Success) {
      continue;
    }
    if (IsExcepted(*document)) {
      event->production.valid = event->diagnostic.valid = true;
      if (event->HasVersion()) {
        FileScoreCache::Global().Update(event->GetPath(), event->Version(), true, true);
      }
      continue;
    }
    event->synchronous = false;
    const StatusCode decided = ProcessFile(event, document);
    if (decided != StatusCode::Success) {
      NV_LOG(LogDebug, "Failed to classify %s [%d]", event->GetPath().c_str(), decided.value);
    }
  }
  events.clear();
}

intptr_t EventsThreadMain(void* context) {
  if (context == nullptr) return StatusCode::InvalidParameter;
  State& state = *static_cast<State*>(context);
  uint64_t loops = 0;
  uint64_t processed = 0;
  uint64_t lastReport = PlatformTime::GetMonotonicMs();
  std::vector<std::shared_ptr<FileScoreEvent>> batch;
  while (!state.stopping.load()) {
    if (!state.cpuLimitApplied.load()()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    batch.clear();
    state.classifyQueue.TimedPopMany(kClassifyWaitMs, batch, kClassifyBatch);
    if (!batch.empty()) {
      WriteLocked locked(state.inFlightLock);
      for (const auto& event : batch) state.inFlightPaths.erase(event->GetPath());
    }
    ++loops;
    processed += batch.size();
    const uint64_t now = PlatformTime::GetMonotonicMs();
    if (now - lastReport >= kAliveReportMs) {
      NV_LOG(LogDebug, "File score events thread alive: %llu loops, %llu events processed, "
             "%zu in hand this pass", static_cast<unsigned long long>(loops),
             static_cast<unsigned long long>(processed), batch.size());
      lastReport = now;
    }
    if (state.stopping.load() && !batch.empty()) {
      NV_TRACE_SET(StatusCode::InvalidState);
      return StatusCode::InvalidState;
    }
    HandleQueuedEvents(batch);
  }
  NV_LOG(LogInfo, "Shutting down file score events thread.");
  return StatusCode::Success;
}

void ScanFile(const std::string& path) {
  State& state = GetState();
  if (state.stopping.load()) {
    NV_TRACE_SET(StatusCode::ShuttingDown);
    return;
  }
  auto monitor = EventPerformanceMonitor::Create(0, path);
  File file;
  StatusCode status = file.OpenRead(path, O_RDONLY);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    if (monitor) monitor->Finish();
    return;
  }
  if (!LooksScannable(file.Descriptor())) {
    NV_TRACE_SET(StatusCode::NotAnElfFile);
    if (monitor) monitor->Finish();
    return;
  }
  std::shared_ptr<FileScoreExeEvent> event;
  status = FileScoreExeEvent::Create(file.Descriptor(), path, getpid(), "demand", monitor, event);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return;
  }
  event->synchronous = false;
  status = ProcessFile(event, nullptr);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
}

}  // namespace FileScore

#include "EventPerformanceMonitor.h"

#include "Condition.h"
#include "Log.h"
#include "PlatformTime.h"
#include "ProcessCache.h"
#include "ProcessCacheEntry.h"
#include "RwLock.h"
#include "Stopwatch.h"
#include "SystemImpactTable.h"
#include "TraceStatus.h"
#include "UnicodeString.h"

void EventPerformanceMonitor::Span::Run() {
  start = PlatformTime::GetMonotonicUs();
  state = 2;
}

bool EventPerformanceMonitor::Span::Pause() {
  if (state != 2) return false;
  const uint64_t now = PlatformTime::GetMonotonicUs();
  if (now >= start && now - start >= StopwatchOverhead) accumulated += now - start - StopwatchOverhead;
  state = 1;
  return true;
}

uint64_t EventPerformanceMonitor::Span::Total() const { return accumulated; }

EventPerformanceMonitor::EventPerformanceMonitor(int32_t impactType, std::string executable)
    : impactType_(impactType), executable_(std::move(executable)) {
  if (impactType < 0) NV_TRACE_SET(StatusCode::UnexpectedFailure);
  processing_.Run();
  queue_.Run();
  queue_.Pause();
}

EventPerformanceMonitor::~EventPerformanceMonitor() {
  if (!finished_ && !StopEvent.IsStopped()) Finish();
}

std::shared_ptr<EventPerformanceMonitor> EventPerformanceMonitor::Create(int32_t impactType,
                                                                         std::string executable) {
  return std::make_shared<EventPerformanceMonitor>(impactType, std::move(executable));
}

std::shared_ptr<EventPerformanceMonitor> EventPerformanceMonitor::CreateWide(
    int32_t impactType, const std::wstring& executable) {
  auto monitor = Create(impactType, std::string());
  monitor->SetNameWide(executable);
  return monitor;
}

std::shared_ptr<EventPerformanceMonitor> EventPerformanceMonitor::CreateForPid(
    int32_t impactType, uint32_t pid, ProcessCache* cache) {
  auto monitor = Create(impactType, std::string());
  monitor->SetNameFromPid(pid, cache);
  return monitor;
}

StatusCode EventPerformanceMonitor::Swap(Span& stopping, Span& starting) {
  StatusCode result = StatusCode::Success;
  if (stopping.state == 0) {
    NV_TRACE_SET(StatusCode::InvalidState);
    result = StatusCode::InvalidState;
  } else {
    stopping.Pause();
  }
  if (starting.state == 0) return StatusCode::InvalidState;
  if (starting.state == 1) starting.Run();
  return result;
}

StatusCode EventPerformanceMonitor::StopEventTimer() {
  ScopedLock locked(lock_);
  return Swap(processing_, queue_);
}

StatusCode EventPerformanceMonitor::StopQueueTimer() {
  ScopedLock locked(lock_);
  return Swap(queue_, processing_);
}

StatusCode EventPerformanceMonitor::SetName(std::string executable) {
  if (executable.empty()) NV_RETURN_TRACED(StatusCode::InvalidInput);
  ScopedLock locked(lock_);
  executable_ = std::move(executable);
  return StatusCode::Success;
}

StatusCode EventPerformanceMonitor::SetNameWide(const std::wstring& executable) {
  if (executable.empty()) NV_RETURN_TRACED(StatusCode::InvalidInput);
  static_assert(sizeof(wchar_t) == 4, "wide text is taken as 32-bit units");
  UnicodeString unicode;
  const StatusCode status = unicode.AssignRaw(UnicodeString::UTF32LE, executable.data(),
                                              executable.size() * sizeof(wchar_t));
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return SetName(std::string(unicode.GetUtf8(true)));
}

void EventPerformanceMonitor::SetNameFromPid(uint32_t pid, ProcessCache* cache) {
  if (pid == 0 || cache == nullptr) {
    NV_TRACE_SET(StatusCode::InvalidParameter);
    return;
  }
  if (!GetName().empty()) {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    return;
  }
  std::shared_ptr<ProcessCacheEntry> entry;
  {
    ReadLocked hold(cache->Lock());
    cache->FindByPid(pid, entry, true);
  }
  if (!entry) return;
  std::string name;
  if (entry->HasProcessPath()) {
    name = entry->GetProcessPath().Text();
  } else if (entry->HasProcessName()) {
    name = entry->GetProcessName();
  }
  if (!name.empty() && SetName(std::move(name)) != StatusCode::Success)
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
}

std::string EventPerformanceMonitor::GetName() const {
  ScopedLock locked(lock_);
  return executable_;
}

void EventPerformanceMonitor::Finish() { FinishAs(nullptr); }

void EventPerformanceMonitor::FinishNamed(std::string executable) { FinishAs(&executable); }

void EventPerformanceMonitor::FinishAs(std::string* executable) {
  uint64_t processingMs = 0, idleMs = 0;
  std::string name;
  {
    ScopedLock locked(lock_);
    if (executable != nullptr && executable_.empty()) {
      if (executable->empty())
        NV_TRACE_SET(StatusCode::InvalidInput);
      else
        executable_ = std::move(*executable);
    }
    if (finished_) {
      NV_TRACE_SET(StatusCode::UnexpectedFailure);
      return;
    }
    if (queue_.Pause()) queue_.state = 0;
    if (processing_.Pause()) processing_.state = 0;
    finished_ = true;
    processingMs = processing_.Total() / 1000;
    idleMs = queue_.Total() / 1000;
    name = executable_;
  }
  SystemImpact::Table::Instance().Book(name, impactType_, processingMs, idleMs);
}

bool EventPerformanceMonitor::IsFinished() const {
  ScopedLock locked(lock_);
  return finished_;
}

uint64_t EventPerformanceMonitor::ProcessingUs() const {
  ScopedLock locked(lock_);
  return processing_.Total();
}

uint64_t EventPerformanceMonitor::QueueUs() const {
  ScopedLock locked(lock_);
  return queue_.Total();
}

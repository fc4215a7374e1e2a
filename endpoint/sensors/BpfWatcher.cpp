#include "BpfWatcher.h"

#include <cerrno>

#include "AlreadyRunning.h"
#include "EventSources.h"
#include "EventTime.h"
#include "Log.h"
#include "TraceStatus.h"

BpfWatcher::BpfWatcher() : io_(&OnReadable, this) { plexon_queue_init_null(&queue_); }

BpfWatcher::~BpfWatcher() {
  if (running_) plexon_queue_close(&queue_);
}

void BpfWatcher::QueueAttributes(uint32_t requested, plexon_queue_attr& attr) {
  plexon_queue_default_attr(&attr);
  attr.flags &= ~PLEXON_QF_KPROBE;
  attr.flags |= PLEXON_QF_BYPASS;
  if (requested & CaptureFlags::kProcess) {
    attr.flags |= PLEXON_QF_TTY;
    if (requested & CaptureFlags::kMemory)
      attr.flags |= PLEXON_QF_SHM | PLEXON_QF_PTRACE | PLEXON_QF_MODULE_LOAD;
  }
  if (requested & CaptureFlags::kNetwork) attr.flags |= PLEXON_QF_SOCK;
  if (requested & CaptureFlags::kFile) attr.flags |= PLEXON_QF_FILE;
}

uint32_t BpfWatcher::Start(uint32_t requested, uint32_t, EventLoop& loop) {
  if (running_) {
    NV_LOG(LogError, "BpfWatcher is already running. Stop before starting");
    return 0;
  }
  uint64_t ticks = 0;
  if (!EventTime::BootToTicks(0, ticks)) {
    NV_LOG(LogError, "Failed to parse the boot epoch from /proc/stat");
    return 0;
  }
  if (!(requested & CaptureFlags::kProcess)) {
    NV_LOG(LogWarning, "No process events requested, not starting BpfWatcher");
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return 0;
  }
  plexon_queue_attr attr;
  QueueAttributes(requested, attr);
  if (plexon_queue_open(&queue_, &attr) != 0) {
    NV_LOG(LogError, "Failed to open plexon queue for BpfWatcher, errno: %d", errno);
    return 0;
  }
  io_.Start(loop, plexon_queue_get_epollfd(&queue_));
  EventSources::Instance().terminalCaptureSource = 2;
  running_ = true;
  AlreadyRunning::ReportRunningProcesses(nullptr, true);
  loop.SendWake();
  return CaptureFlags::kProcess |
         (requested & (CaptureFlags::kNetwork | CaptureFlags::kFile | CaptureFlags::kMemory));
}

StatusCode BpfWatcher::Stop(EventLoop& loop) {
  ScopedLock hold(loop.LoopMutex());
  if (running_) {
    io_.Stop(loop);
    loop.SendWake();
    plexon_queue_close(&queue_);
    running_ = false;
  }
  return StatusCode::Success;
}

void BpfWatcher::OnReadable(void* self) {
  auto* watcher = static_cast<BpfWatcher*>(self);
  for (plexon_event* event = plexon_queue_get_event1(&watcher->queue_); event != nullptr;
       event = plexon_queue_get_event1(&watcher->queue_)) {
    ParseRawRecord(event->bypass, event->bypass_len);
  }
}

plexon_queue* BpfWatcher::GetQueue() {
  if (running_) return &queue_;
  NV_LOG(LogError, "BpfWatcher is not started, cannot get ebpf events context");
  return nullptr;
}

#include "BpfWatcher.h"


#include "AlreadyRunning.h"
#include "EventSources.h"
#include "Log.h"
#include "PlexonQueueStart.h"
#include "TraceStatus.h"

BpfWatcher::BpfWatcher() : io_(&OnReadable, this) { plexon_queue_init_null(&queue_); }

BpfWatcher::~BpfWatcher() {
  if (running_) plexon_queue_close(&queue_);
}

void BpfWatcher::QueueAttributes(uint32_t requested, plexon_queue_attr& attr) {
  PlexonQueueStart::Attributes(requested, PLEXON_QF_BYPASS, attr);
}

uint32_t BpfWatcher::Start(uint32_t requested, uint32_t, EventLoop& loop) {
  stopping_.store(false);
  plexon_queue_attr attr;
  QueueAttributes(requested, attr);
  if (!PlexonQueueStart::Open("BpfWatcher", running_, requested, attr, queue_)) return 0;
  io_.Start(loop, plexon_queue_get_epollfd(&queue_));
  EventSources::Instance().terminalCaptureSource = 2;
  running_ = true;
  AlreadyRunning::ReportRunningProcesses(nullptr, true);
  loop.SendWake();
  return PlexonQueueStart::Served(requested);
}

StatusCode BpfWatcher::Stop(EventLoop& loop) {
  stopping_.store(true);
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
  // On a busy host the ring may never run empty while a stop waits for the loop mutex.
  while (!watcher->stopping_.load(std::memory_order_relaxed)) {
    plexon_event* event = plexon_queue_get_event1(&watcher->queue_);
    if (event == nullptr) break;
    ParseRawRecord(event->bypass, event->bypass_len);
  }
}

plexon_queue* BpfWatcher::GetQueue() {
  if (running_) return &queue_;
  NV_LOG(LogError, "BpfWatcher is not started, cannot get ebpf events context");
  return nullptr;
}

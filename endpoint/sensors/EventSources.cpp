#include "EventSources.h"

#include "Log.h"
#include "TraceStatus.h"

const char* CaptureModeName(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::Auto: return "auto";
    case CaptureMode::Ebpf: return "ebpf";
    case CaptureMode::Kprobe: return "kprobe";
    case CaptureMode::Plexon: return "plexon";
    default: return "invalid";
  }
}

EventSources& EventSources::Instance() {
  static EventSources instance;
  return instance;
}

EventSources::EventSources() = default;

EventSources::~EventSources() {
  StopWatchers();
  {
    ScopedLock hold(watchersLock);
    watchers.clear();
  }
  loop_.reset();
}

void EventSources::CreateLoop() {
  if (!loop_) loop_ = std::make_unique<EventLoop>();
}

intptr_t EventSources::LoopThreadMain(void* argument) {
  auto* loop = static_cast<EventLoop*>(argument);
  if (loop == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return 0;
  }
  loop->Run();
  return 0;
}

StatusCode EventSources::StartLoopThread() {
  return loopThread_.Start(&EventSources::LoopThreadMain, loop_.get());
}

StatusCode EventSources::StopWatchers() {
  StatusCode result = StatusCode::Success;
  {
    ScopedLock hold(watchersLock);
    if (!loop_) return StatusCode::Success;
    for (const std::shared_ptr<Watcher>& watcher : watchers) {
      const StatusCode status = watcher->Stop(*loop_);
      if (status != StatusCode::Success) {
        NV_TRACE_SET(status);
        result = status;
      }
    }
  }
  terminalCaptureSource = 0;
  const Thread::State state = loopThread_.GetState();
  if (state == Thread::Running || state == Thread::Finished) {
    {
      ScopedLock hold(loop_->LoopMutex());
      loop_->SendBreak();
    }
    loopThread_.Join();
    loopThread_.Reset();
  }
  return result;
}

void SubmitToSink(const std::shared_ptr<Event>& event) {
  EventSinkFunction sink = EventSources::Instance().sink;
  if (sink == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    return;
  }
  sink(event);
}

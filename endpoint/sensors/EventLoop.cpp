#include "EventLoop.h"

#include <ev.h>

#include "TraceStatus.h"

struct EventLoop::Impl {
  struct ev_loop* loop = nullptr;
  ev_async breakWatcher{};
  ev_async wakeWatcher{};
};

namespace {

void OnBreak(struct ev_loop* loop, ev_async*, int) {
  if (loop == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  ev_break(loop, EVBREAK_ALL);
}

void OnWake(struct ev_loop*, ev_async*, int) {}

void ReleaseLoop(struct ev_loop* loop) noexcept {
  static_cast<Mutex*>(ev_userdata(loop))->Unlock();
}

void AcquireLoop(struct ev_loop* loop) noexcept {
  static_cast<Mutex*>(ev_userdata(loop))->Lock();
}

}  // namespace

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
  impl_->loop = ev_loop_new(static_cast<unsigned>(EVBACKEND_EPOLL) | static_cast<unsigned>(EVFLAG_NOENV));
  if (impl_->loop == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  ev_async_init(&impl_->breakWatcher, OnBreak);
  ev_async_start(impl_->loop, &impl_->breakWatcher);
  ev_async_init(&impl_->wakeWatcher, OnWake);
  ev_async_start(impl_->loop, &impl_->wakeWatcher);
  ev_set_userdata(impl_->loop, &loopMutex_);
  ev_set_loop_release_cb(impl_->loop, ReleaseLoop, AcquireLoop);
}

EventLoop::~EventLoop() {
  if (impl_->loop == nullptr) return;
  {
    ScopedLock hold(loopMutex_);
    ev_async_stop(impl_->loop, &impl_->breakWatcher);
    ev_async_stop(impl_->loop, &impl_->wakeWatcher);
  }
  ev_loop_destroy(impl_->loop);
}

bool EventLoop::Valid() const { return impl_->loop != nullptr; }

void EventLoop::Run() {
  if (impl_->loop == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  ScopedLock hold(loopMutex_);
  ev_run(impl_->loop, 0);
}

void EventLoop::SendBreak() {
  if (impl_->loop != nullptr) ev_async_send(impl_->loop, &impl_->breakWatcher);
}

void EventLoop::SendWake() {
  if (impl_->loop != nullptr) ev_async_send(impl_->loop, &impl_->wakeWatcher);
}

struct EventLoop::Io::Impl {
  ev_io io{};
  Callback callback;
  void* context;
};

EventLoop::Io::Io(Callback callback, void* context) : impl_(std::make_unique<Impl>()) {
  impl_->callback = callback;
  impl_->context = context;
}

EventLoop::Io::~Io() = default;

void EventLoop::Io::Start(EventLoop& loop, int fd) {
  if (!loop.Valid() || ev_is_active(&impl_->io)) return;
  ev_io_init(&impl_->io, [](struct ev_loop*, ev_io* io, int) {
    auto* self = static_cast<Impl*>(io->data);
    self->callback(self->context);
  }, fd, EV_READ);
  impl_->io.data = impl_.get();
  ev_io_start(loop.impl_->loop, &impl_->io);
}

void EventLoop::Io::Stop(EventLoop& loop) {
  if (loop.Valid()) ev_io_stop(loop.impl_->loop, &impl_->io);
}

bool EventLoop::Io::Active() const { return ev_is_active(&impl_->io); }

struct EventLoop::Timer::Impl {
  ev_timer timer{};
  Callback callback;
  void* context;
};

EventLoop::Timer::Timer(Callback callback, void* context) : impl_(std::make_unique<Impl>()) {
  impl_->callback = callback;
  impl_->context = context;
}

EventLoop::Timer::~Timer() = default;

void EventLoop::Timer::Start(EventLoop& loop, double after, double repeat) {
  if (!loop.Valid() || ev_is_active(&impl_->timer)) return;
  ev_timer_init(&impl_->timer, [](struct ev_loop*, ev_timer* timer, int) {
    auto* self = static_cast<Impl*>(timer->data);
    self->callback(self->context);
  }, after, repeat);
  impl_->timer.data = impl_.get();
  ev_timer_start(loop.impl_->loop, &impl_->timer);
}

void EventLoop::Timer::Stop(EventLoop& loop) {
  if (loop.Valid()) ev_timer_stop(loop.impl_->loop, &impl_->timer);
}

bool EventLoop::Timer::Active() const { return ev_is_active(&impl_->timer); }

#include "Condition.h"

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "SystemStatus.h"
#include "ThreadCache.h"

WaitEvent StopEvent;

Condition::Condition() {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_condattr_init(&attr_);
  pthread_condattr_setclock(&attr_, CLOCK_MONOTONIC);
  pthread_cond_init(&cond_, &attr_);
}

Condition::~Condition() {
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
  pthread_condattr_destroy(&attr_);
}

void Condition::ReportLockFailure() {
  NV_LOG(LogError, "pthread_mutex_lock failed");
  NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
}

void Condition::ReportUnlockFailure() {
  NV_LOG(LogError, "pthread_mutex_unlock failed");
  NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
}

void Condition::Lock() {
  if (pthread_mutex_lock(&mutex_) != 0) ReportLockFailure();
}

void Condition::Unlock() {
  if (pthread_mutex_unlock(&mutex_) != 0) ReportUnlockFailure();
}

void Condition::Wait() {
  ThreadCache::ReleaseBeforeBlocking();
  pthread_cond_wait(&cond_, &mutex_);
}

void Condition::Signal() { pthread_cond_signal(&cond_); }

void Condition::Broadcast() { pthread_cond_broadcast(&cond_); }

timespec Condition::Deadline(const timespec& now, uint32_t ms) {
  timespec deadline = now;
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    deadline.tv_sec += 1;
  }
  return deadline;
}

StatusCode Condition::TimedWait(uint32_t ms) {
  if (ms == 0) return StatusCode::Success;
  timespec now;
  // The kernel measures the wait on this clock, so it is read directly and never faked.
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  const timespec deadline = Deadline(now, ms);
  ThreadCache::ReleaseBeforeBlocking();
  const int rc = pthread_cond_timedwait(&cond_, &mutex_, &deadline);
  if (rc == 0) return StatusCode::Success;
  if (rc == ETIMEDOUT) return StatusCode::Timeout;
  NV_LOG(LogError, "pthread_cond_timedwait returned : %d", rc);
  NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
  return StatusCode::UnexpectedFailure;
}

uint8_t WaitEvent::ReadFlags() const {
  if (stop_.load(std::memory_order_relaxed)) return Stopped;
  return signal_.load(std::memory_order_relaxed) ? Signalled : TimedOut;
}

uint8_t WaitEvent::Wait(uint32_t ms) {
  condition_.Lock();
  uint8_t result = ReadFlags();
  if (result == TimedOut) {
    condition_.TimedWait(ms);
    result = ReadFlags();
  }
  signal_.store(false, std::memory_order_relaxed);
  condition_.Unlock();
  return result;
}

uint32_t WaitEvent::SecondsToMs(uint32_t seconds) {
  const uint64_t ms = static_cast<uint64_t>(seconds) * 1000u;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

uint8_t WaitEvent::WaitSeconds(uint32_t seconds) { return Wait(SecondsToMs(seconds)); }

void WaitEvent::Signal() {
  condition_.Lock();
  signal_.store(true, std::memory_order_relaxed);
  condition_.Broadcast();
  condition_.Unlock();
}

void WaitEvent::SignalStop() {
  condition_.Lock();
  stop_.store(true, std::memory_order_release);
  condition_.Broadcast();
  condition_.Unlock();
}

void WaitEvent::Reset() {
  condition_.Lock();
  stop_.store(false, std::memory_order_release);
  signal_.store(false, std::memory_order_relaxed);
  condition_.Unlock();
}

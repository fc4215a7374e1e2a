#include "Mutex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "SystemStatus.h"

namespace {

void TraceLockFailure(int rc) {
  SystemStatus::Set(rc);
  NV_TRACE_SYSTEM(StatusCode::UnexpectedFailure);
}

}  // namespace

PlainMutex::~PlainMutex() { pthread_mutex_destroy(&mutex_); }

void PlainMutex::Lock() {
  const int rc = pthread_mutex_lock(&mutex_);
  if (rc != 0) TraceLockFailure(rc);
}

bool PlainMutex::TryLock() { return pthread_mutex_trylock(&mutex_) == 0; }

void PlainMutex::Unlock() {
  const int rc = pthread_mutex_unlock(&mutex_);
  if (rc != 0) TraceLockFailure(rc);
}

Mutex::Mutex() { Init(); }

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

void Mutex::Init() {
  pthread_mutexattr_t attr;
  bool ok = pthread_mutexattr_init(&attr) == 0;
  ok = ok && pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0;
  ok = ok && pthread_mutex_init(&mutex_, &attr) == 0;
  ok = pthread_mutexattr_destroy(&attr) == 0 && ok;
  if (!ok) {
    NV_LOG(LogError, "Abort");
    abort();
  }
  holds_ = 0;
  overflows_ = 0;
  owner_.store(pthread_t{}, std::memory_order_relaxed);
}

void Mutex::Reinitialize() {
  pthread_mutex_destroy(&mutex_);
  Init();
}

void Mutex::Lock() {
  const int rc = pthread_mutex_lock(&mutex_);
  if (rc == 0) {
    if (holds_++ == 0) owner_.store(pthread_self(), std::memory_order_relaxed);
    return;
  }
  if (rc == EAGAIN) {
    // Held as often as the system allows: the caller owns it already, so it may go on.
    ++overflows_;
    return;
  }
  TraceLockFailure(rc);
}

bool Mutex::TryLock() {
  const int rc = pthread_mutex_trylock(&mutex_);
  if (rc == 0) {
    if (holds_++ == 0) owner_.store(pthread_self(), std::memory_order_relaxed);
    return true;
  }
  if (rc == EAGAIN) {
    ++overflows_;
    return true;
  }
  return false;
}

void Mutex::Unlock() {
  if (!pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self())) {
    SystemStatus::Set(EPERM);
    NV_TRACE_SYSTEM(StatusCode::UnexpectedFailure);
    return;
  }
  if (overflows_ > 0) {
    --overflows_;
    return;
  }
  if (holds_ == 0) {
    NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
    return;
  }
  if (--holds_ == 0) owner_.store(pthread_t{}, std::memory_order_relaxed);
  const int rc = pthread_mutex_unlock(&mutex_);
  if (rc != 0) TraceLockFailure(rc);
}

uint64_t Mutex::HoldCount() const {
  if (!pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self())) return 0;
  return holds_ + overflows_;
}

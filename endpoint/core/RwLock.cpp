#include "RwLock.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "SystemStatus.h"

namespace {

void YieldOrSleep() {
  if (sched_yield() != 0) {
    NV_LOG(LogError, "failed to yield the thread [%d]; sleeping", errno);
    usleep(1);
  }
}

}  // namespace

RwLock::RwLock(PreferWriters) {
  pthread_rwlockattr_t attributes;
  if (pthread_rwlockattr_init(&attributes) != 0) return;
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_destroy(&lock_);
  if (pthread_rwlock_init(&lock_, &attributes) != 0) lock_ = PTHREAD_RWLOCK_INITIALIZER;
  pthread_rwlockattr_destroy(&attributes);
}

RwLock::~RwLock() { pthread_rwlock_destroy(&lock_); }

void RwLock::ReadLock() {
  for (;;) {
    const int rc = pthread_rwlock_rdlock(&lock_);
    if (rc == 0) return;
    if (rc != EAGAIN) {
      NV_LOG(LogError, "failed to acquire read lock (%d)", rc);
      SystemStatus::Set(rc);
      NV_TRACE_SYSTEM(StatusCode::UnexpectedFailure);
      return;
    }
    NV_LOG(LogWarning, "pthread_rwlock_rdlock() actually returned EAGAIN");
    YieldOrSleep();
  }
}

void RwLock::WriteLock() {
  for (;;) {
    const int rc = pthread_rwlock_wrlock(&lock_);
    if (rc == 0) return;
    if (rc != EAGAIN) {
      NV_LOG(LogError, "failed to acquire write lock (%d)", rc);
      SystemStatus::Set(rc);
      NV_TRACE_SYSTEM(StatusCode::UnexpectedFailure);
      return;
    }
    YieldOrSleep();
    NV_LOG(LogWarning, "pthread_rwlock_wrlock() actually returned EAGAIN");
  }
}

bool RwLock::TryReadLock() { return pthread_rwlock_tryrdlock(&lock_) == 0; }

bool RwLock::TryWriteLock() { return pthread_rwlock_trywrlock(&lock_) == 0; }

void RwLock::Unlock() {
  const int rc = pthread_rwlock_unlock(&lock_);
  if (rc != 0) {
    NV_LOG(LogWarning, "pthread_rwlock_unlock failed with code %d", rc);
    SystemStatus::Set(rc);
    NV_TRACE_SYSTEM(StatusCode::UnexpectedFailure);
  }
}

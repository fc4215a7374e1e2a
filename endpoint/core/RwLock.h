#pragma once

#include <pthread.h>

// Many readers or one writer. A reader must not ask for the write side of the same lock.
// Zero-filled, so a global one needs no construction code that can fail.
class RwLock {
 public:
  struct PreferWriters {};

  RwLock() = default;
  // A waiting writer holds back new readers, so a stream of readers cannot starve it. A reader
  // that takes the read side again while a writer waits then deadlocks.
  explicit RwLock(PreferWriters);
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void ReadLock();
  void WriteLock();
  // True when the side was taken without waiting.
  bool TryReadLock();
  bool TryWriteLock();
  void Unlock();

 private:
  pthread_rwlock_t lock_ = PTHREAD_RWLOCK_INITIALIZER;
};

class ReadLocked {
 public:
  explicit ReadLocked(RwLock& lock) : lock_(lock) { lock_.ReadLock(); }
  ~ReadLocked() { lock_.Unlock(); }
  ReadLocked(const ReadLocked&) = delete;
  ReadLocked& operator=(const ReadLocked&) = delete;

 private:
  RwLock& lock_;
};

class WriteLocked {
 public:
  explicit WriteLocked(RwLock& lock) : lock_(lock) { lock_.WriteLock(); }
  ~WriteLocked() { lock_.Unlock(); }
  WriteLocked(const WriteLocked&) = delete;
  WriteLocked& operator=(const WriteLocked&) = delete;

 private:
  RwLock& lock_;
};

#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// The lock operations that PlainMutex and Mutex share, so that code which only locks and
// unlocks can hold either. Lock failures are logged and traced, never returned.
class Lockable {
 public:
  virtual ~Lockable() = default;
  virtual void Lock() = 0;
  virtual bool TryLock() = 0;
  virtual void Unlock() = 0;
};

// Non-recursive: a second Lock by the holder blocks forever. Zero-filled, so a global one needs
// no construction code that can fail.
class PlainMutex : public Lockable {
 public:
  PlainMutex() = default;
  ~PlainMutex() override;
  PlainMutex(const PlainMutex&) = delete;
  PlainMutex& operator=(const PlainMutex&) = delete;

  void Lock() override;
  bool TryLock() override;
  void Unlock() override;

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Recursive and counted: each Lock or successful TryLock is undone by one Unlock.
class Mutex : public Lockable {
 public:
  Mutex();
  ~Mutex() override;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() override;
  bool TryLock() override;
  void Unlock() override;
  virtual void Reinitialize();

  // Holds of the calling thread; 0 on any other thread. For tests and assertions.
  uint64_t HoldCount() const;

 private:
  void Init();

  pthread_mutex_t mutex_;
  uint64_t holds_ = 0;
  uint64_t overflows_ = 0;
  // The holder, zero while free. Checked before any count changes, so an Unlock by a thread
  // that holds nothing cannot take a hold away from the real owner.
  std::atomic<pthread_t> owner_{};
};

// Scoped hold of any Lockable.
class ScopedLock {
 public:
  explicit ScopedLock(Lockable& lock) : lock_(lock) { lock_.Lock(); }
  ~ScopedLock() { lock_.Unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Lockable& lock_;
};

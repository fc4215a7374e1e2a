#pragma once

#include <cstddef>

namespace Mantice {

// A queue whose waiting consumer can be woken later than the push that fed it.
class Wakeable {
 public:
  virtual void Notify() = 0;

 protected:
  ~Wakeable() = default;
};

// While one lives on a thread, pushes of that thread into queues that take held wake-ups wake
// nobody; Release (and the end of the outermost one) wakes each such queue once. A consumer
// that keeps up with its producer is otherwise woken, and goes back to sleep, once per element.
// Hold only for a short run that never waits on the consumers of those queues.
class HeldWakeups {
 public:
  HeldWakeups();
  ~HeldWakeups();
  HeldWakeups(const HeldWakeups&) = delete;
  HeldWakeups& operator=(const HeldWakeups&) = delete;

  // Wakes the queues held back so far on this thread; the hold goes on.
  static void Release();
  // True when the calling thread holds, and then the queue's wake-up waits for Release.
  static bool Defer(Wakeable& queue);
  // The queues waiting for a wake-up on the calling thread.
  static size_t Pending();
};

}  // namespace Mantice

#pragma once

#include <memory>

#include "Mutex.h"

// The one event loop of the kernel event sources (epoll only), with the two async watchers that
// end a run and wake it. The thread that runs the loop holds the loop mutex while it dispatches
// callbacks and lets go of it while it waits, so another thread that changes the loop's watchers
// takes the mutex first and never overlaps a callback.
class EventLoop {
 public:
  using Callback = void (*)(void* context);

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool Valid() const;
  // Runs until SendBreak; holds the loop mutex except while waiting.
  void Run();
  void SendBreak();
  void SendWake();
  Mutex& LoopMutex() { return loopMutex_; }

  // A watcher of one readable descriptor.
  class Io {
   public:
    Io(Callback callback, void* context);
    ~Io();
    Io(const Io&) = delete;
    Io& operator=(const Io&) = delete;
    void Start(EventLoop& loop, int fd);
    void Stop(EventLoop& loop);
    bool Active() const;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  // A repeating timer.
  class Timer {
   public:
    Timer(Callback callback, void* context);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    void Start(EventLoop& loop, double after, double repeat);
    void Stop(EventLoop& loop);
    bool Active() const;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Mutex loopMutex_;
};

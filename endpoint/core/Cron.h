#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Condition.h"
#include "RwLock.h"
#include "StatusCode.h"
#include "Thread.h"

using CronCallback = void (*)(void* context);

// The process-wide timer: one thread named "Cron" ticks once a second and runs, one after the
// other, every job whose period in ticks has come round. Jobs must return quickly.
class Cron {
 public:
  // Ticks of tickMs; only tests choose anything but a second.
  explicit Cron(uint32_t tickMs = 1000);
  virtual ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // The process-wide Cron, built by the first Create during start-up.
  static StatusCode Create();
  static Cron* Get();
  static void Delete();

  StatusCode Start();
  // Joins the thread, waiting for a running job, and drops every job. The stop stays set: a
  // stopped Cron does not tick again.
  void Stop();

  // A job of period P runs first on the P-th tick after it was added, then every P ticks. A
  // job may add and remove jobs: those changes take effect once the current tick is done, and
  // a removed job does not run again.
  StatusCode AddJob(CronCallback callback, void* context, uint32_t period);
  void RemoveJob(CronCallback callback);
  void RemoveJobWithContext(CronCallback callback, void* context);

  static intptr_t Run(void* cron);

 private:
  struct Job {
    CronCallback callback;
    void* context;
    uint32_t period;
    uint32_t ticks;
    bool removed;
  };

  void Tick();
  bool InTick() const;
  void Remove(CronCallback callback, bool anyContext, void* context);

  const uint32_t tickMs_;
  RwLock lock_;
  std::vector<std::shared_ptr<Job>> jobs_;
  WaitEvent event_;
  bool started_ = false;
  std::unique_ptr<Thread> thread_;

  // Touched only on the Cron thread while it walks the jobs under the read lock.
  std::atomic<pthread_t> cronThread_{};
  std::atomic<bool> walking_{false};
  std::vector<std::shared_ptr<Job>> addedInTick_;
  bool removedInTick_ = false;
};

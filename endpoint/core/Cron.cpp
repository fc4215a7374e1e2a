#include "Cron.h"

#include <algorithm>

#include "Log.h"

namespace {
Cron* gCron = nullptr;
}

Cron::Cron(uint32_t tickMs) : tickMs_(tickMs) {}

Cron::~Cron() { Stop(); }

StatusCode Cron::Create() {
  if (gCron == nullptr) gCron = new Cron();
  return StatusCode::Success;
}

Cron* Cron::Get() { return gCron; }

void Cron::Delete() {
  delete gCron;
  gCron = nullptr;
}

StatusCode Cron::Start() {
  if (started_) return StatusCode::Success;
  thread_ = std::make_unique<Thread>("Cron");
  if (thread_->Start(&Cron::Run, this) != 0) {
    NV_LOG(LogInfo, "Failed to create/start Cron thread!");
    NV_TRACE_RETURN(StatusCode::CreateThreadFailed);
    Stop();
    return StatusCode::CreateThreadFailed;
  }
  started_ = true;
  return StatusCode::Success;
}

void Cron::Stop() {
  event_.SignalStop();
  if (thread_) {
    if (thread_->IsRunning()) thread_->Join();
    thread_.reset();
  }
  {
    WriteLocked locked(lock_);
    jobs_.clear();
  }
  started_ = false;
}

bool Cron::InTick() const {
  return walking_.load(std::memory_order_relaxed) &&
         pthread_equal(cronThread_.load(std::memory_order_relaxed), pthread_self());
}

StatusCode Cron::AddJob(CronCallback callback, void* context, uint32_t period) {
  auto job = std::make_shared<Job>(Job{callback, context, period, 0, false});
  if (InTick()) {
    // The Cron thread holds the read lock: the write lock would wait for itself.
    addedInTick_.push_back(std::move(job));
    return StatusCode::Success;
  }
  WriteLocked locked(lock_);
  jobs_.push_back(std::move(job));
  return StatusCode::Success;
}

void Cron::Remove(CronCallback callback, bool anyContext, void* context) {
  if (callback == nullptr) {
    NV_TRACE_RETURN(StatusCode::InvalidInput);
    return;
  }
  auto matches = [&](const std::shared_ptr<Job>& job) {
    return job->callback == callback && (anyContext || job->context == context);
  };
  if (InTick()) {
    for (auto* list : {&jobs_, &addedInTick_}) {
      for (auto& job : *list) {
        if (matches(job)) {
          job->removed = true;
          removedInTick_ = true;
        }
      }
    }
    return;
  }
  WriteLocked locked(lock_);
  std::erase_if(jobs_, matches);
}

void Cron::RemoveJob(CronCallback callback) { Remove(callback, true, nullptr); }

void Cron::RemoveJobWithContext(CronCallback callback, void* context) {
  Remove(callback, false, context);
}

void Cron::Tick() {
  {
    ReadLocked locked(lock_);
    walking_.store(true, std::memory_order_relaxed);
    for (const auto& job : jobs_) {
      if (job->removed) continue;
      if (++job->ticks >= job->period) {
        job->callback(job->context);
        job->ticks = 0;
      }
    }
    walking_.store(false, std::memory_order_relaxed);
  }
  if (addedInTick_.empty() && !removedInTick_) return;
  WriteLocked locked(lock_);
  for (auto& job : addedInTick_) jobs_.push_back(std::move(job));
  addedInTick_.clear();
  if (removedInTick_) std::erase_if(jobs_, [](const std::shared_ptr<Job>& job) { return job->removed; });
  removedInTick_ = false;
}

intptr_t Cron::Run(void* argument) {
  auto* cron = static_cast<Cron*>(argument);
  if (cron == nullptr) {
    NV_TRACE_RETURN(StatusCode::InvalidInput);
    return 0;
  }
  cron->cronThread_.store(pthread_self(), std::memory_order_relaxed);
  while (cron->event_.Wait(cron->tickMs_) == WaitEvent::TimedOut) cron->Tick();
  NV_LOG(LogDebug, "Stopping the cron thread");
  return 0;
}

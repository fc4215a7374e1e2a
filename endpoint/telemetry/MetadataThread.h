#pragma once

#include <cstdint>
#include <functional>

// The metadata thread's schedule and passes.
namespace MetadataThread {

constexpr uint32_t kRefreshIntervalSeconds = 86400;
// The thread wakes at least this often to look at the host.
constexpr uint32_t kWaitPeriodSeconds = 300;

struct Decision {
  bool send = false;
  // "policy changed", "system info changed", "off-schedule send request" or "schedule".
  const char* reason = "";
};

// The daily schedule: the time the thread actually waited adds up, and only a policy change
// or the daily send itself starts it again, so requests and host changes never pull the next
// daily send forward.
class Schedule {
 public:
  Decision OnWake(uint64_t waitedMs, bool policyChanged, bool requested, bool hostChanged);
  uint64_t ElapsedMs() const { return elapsedMs_; }

 private:
  uint64_t elapsedMs_ = 0;
};

// One wake of the thread after waitedMs: takes the requests, looks at the host, decides and
// sends. Nothing is sent while no policy has been applied; the request is consumed anyway.
void Pass(Schedule& schedule, uint64_t waitedMs);

// The host-isolation support trial, run once per process by whoever calls it first; the thread
// runs it before its first wait. None set, the thread runs none.
void SetIsolationTrial(std::function<void()> trial);

// The thread body; 0 when stopped.
intptr_t Run(void* argument);

// The request flags and the wake event the requests and the stop go through.
void Request(bool policyChanged);
void SignalStop();
void ResetEvent();

}  // namespace MetadataThread

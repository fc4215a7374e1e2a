#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Mutex.h"
#include "RwLock.h"

// The alerts plug-in's one cached cloud lookup result and its expiry. Nothing in the agent
// switches the lookup on or stores a result yet, so the expiry job only notes that and
// returns; the rule it applies once a producer exists is kept here.
namespace CloudLookup {

struct Result {
  Mutex ResultMutex;
  // Monotonic milliseconds of the lookup, under ResultMutex.
  uint64_t TimeMs = 0;
};

struct State {
  std::atomic<uint8_t> stopping{0};
  std::atomic<uint8_t> enabled{0};
  uint32_t resultLifetimeMs = 300000;
  RwLock lock;
  std::shared_ptr<Result> result;
};

// The process-wide state.
State& Global();

// Drops the cached result once it is older than its lifetime. The plug-in's start clears the
// stopping flag and adds this job (period 1 s, context: the State); its stop sets the flag,
// removes the job and drops the result.
void ExpireResult(void* state);

}  // namespace CloudLookup

#include "CloudLookup.h"

#include "Log.h"
#include "PlatformTime.h"

namespace CloudLookup {

State& Global() {
  static auto* state = new State();
  return *state;
}

void ExpireResult(void* context) {
  State& state = context != nullptr ? *static_cast<State*>(context) : Global();
  const uint64_t now = PlatformTime::GetMonotonicMs();
  if (state.stopping.load() != 0) {
    NV_TRACE_CLEANUP(StatusCode::ShuttingDown);
    return;
  }
  if (state.enabled.load() == 0) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    return;
  }
  std::shared_ptr<Result> dropped;
  WriteLocked locked(state.lock);
  if (!state.result) {
    NV_TRACE_CLEANUP(StatusCode::NotInitialized);
    return;
  }
  uint64_t time = 0;
  {
    ScopedLock resultLocked(state.result->ResultMutex);
    time = state.result->TimeMs;
  }
  if (time == 0) NV_TRACE_CLEANUP(StatusCode::InvalidState);
  if (time + state.resultLifetimeMs < now) dropped.swap(state.result);
}

}  // namespace CloudLookup

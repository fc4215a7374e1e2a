#include "LastGlobalUpdate.h"

#include <mutex>

#include "Log.h"

namespace {

std::mutex& Guard() {
  static std::mutex mutex;
  return mutex;
}
int64_t updateSeconds = 0;
bool recorded = false;

}  // namespace

namespace Cache::LastGlobalUpdate {

void Record(int64_t seconds) {
  std::lock_guard<std::mutex> locked(Guard());
  updateSeconds = seconds;
  recorded = true;
}

StatusCode Get(int64_t& seconds) {
  std::lock_guard<std::mutex> locked(Guard());
  if (!recorded) {
    NV_TRACE_CLEANUP(StatusCode::NotInitialized);
    return StatusCode::NotInitialized;
  }
  seconds = updateSeconds;
  return StatusCode::Success;
}

void Forget() {
  std::lock_guard<std::mutex> locked(Guard());
  recorded = false;
  updateSeconds = 0;
}

}  // namespace Cache::LastGlobalUpdate

#include "OutputBackoff.h"

namespace Comms {

uint64_t OutputBackoff::DelayFor(uint64_t failures) {
  if (failures == 0) return 0;
  return failures < kSteps ? kBaseDelayMs >> (kSteps - failures) : kBaseDelayMs;
}

uint64_t OutputBackoff::Fail(uint64_t nowMs) {
  ScopedLock locked(lock_);
  if (failures_ < kSteps + 1) ++failures_;
  deadline_ = nowMs + DelayFor(failures_);
  return deadline_;
}

bool OutputBackoff::Cancel() {
  ScopedLock locked(lock_);
  const bool wasSet = deadline_ != 0;
  failures_ = 0;
  deadline_ = 0;
  return wasSet;
}

bool OutputBackoff::InBackoff(uint64_t nowMs, uint64_t& remainingMs) {
  ScopedLock locked(lock_);
  remainingMs = 0;
  if (deadline_ == 0 || deadline_ < nowMs) return false;
  remainingMs = deadline_ - nowMs;
  return true;
}

bool OutputBackoff::ChangeKey(const std::string& key, bool& previousWasSet) {
  ScopedLock locked(lock_);
  previousWasSet = !lastKey_.empty();
  if (key == lastKey_) return false;
  failures_ = 0;
  deadline_ = 0;
  lastKey_ = key;
  return true;
}

uint64_t OutputBackoff::Failures() {
  ScopedLock locked(lock_);
  return failures_;
}

uint64_t OutputBackoff::Deadline() {
  ScopedLock locked(lock_);
  return deadline_;
}

}  // namespace Comms

#include "Stopwatch.h"

#include "PlatformTime.h"

uint64_t StopwatchOverhead = 0;

namespace {

uint64_t MeasureOverhead() {
  Stopwatch stopwatch;
  stopwatch.Start();
  stopwatch.Stop();
  return stopwatch.ElapsedUs();
}

const uint64_t kMeasured = (StopwatchOverhead = MeasureOverhead());

}  // namespace

void Stopwatch::Start() {
  start_ = PlatformTime::GetMonotonicUs();
  stop_ = 0;
  elapsed_ = 0;
  state_ = kRunning;
}

void Stopwatch::Stop() {
  if (state_ != kRunning) return;
  stop_ = PlatformTime::GetMonotonicUs();
  if (stop_ == 0) stop_ = PlatformTime::GetMonotonicUs();
  if (stop_ >= start_ && stop_ - start_ >= StopwatchOverhead) {
    elapsed_ += stop_ - start_ - StopwatchOverhead;
  }
  state_ = 0;
}

uint64_t Stopwatch::ElapsedUs() const {
  if (state_ != kRunning) return elapsed_;
  const uint64_t end = stop_ != 0 ? stop_ : PlatformTime::GetMonotonicUs();
  if (end < start_ || end - start_ < StopwatchOverhead) return elapsed_;
  return elapsed_ + (end - start_ - StopwatchOverhead);
}

void TimingStats::Stop() {
  const uint64_t now = PlatformTime::GetMonotonicNs();
  const uint64_t elapsed = now >= start ? now - start : 0;
  if (minimum == 0 || minimum > elapsed) minimum = elapsed;
  if (maximum == 0 || maximum < elapsed) maximum = elapsed;
  total += elapsed;
  ++count;
}

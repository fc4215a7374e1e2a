#include "RunningStats.h"

#include <cmath>

void RunningStats::AddSample(double sample) {
  ScopedLock hold(mutex_);
  values_.last = sample;
  values_.count += 1;
  if (values_.count == 1) {
    values_.minimum = values_.maximum = values_.mean = sample;
    values_.m2 = 0;
    return;
  }
  if (sample > values_.maximum) values_.maximum = sample;
  if (sample < values_.minimum) values_.minimum = sample;
  const double delta = sample - values_.mean;
  values_.mean += delta / static_cast<double>(values_.count);
  values_.m2 += delta * (sample - values_.mean);
}

void RunningStats::GetSnapshot(Snapshot& out) const {
  {
    ScopedLock hold(mutex_);
    out = values_;
  }
  out.variance = 0;
  out.standardDeviation = 0;
  if (out.count < 2) return;
  out.variance = out.m2 / static_cast<double>(out.count - 1);
  if (out.variance > 0) out.standardDeviation = std::sqrt(out.variance);
}

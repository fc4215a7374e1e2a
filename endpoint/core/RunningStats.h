#pragma once

#include <cstdint>

#include "Mutex.h"

// Running mean and variance over samples (Welford), shared by a sampling thread and readers.
class RunningStats {
 public:
  struct Snapshot {
    double m2 = 0;
    double mean = 0;
    uint64_t count = 0;
    double maximum = 0;
    double minimum = 0;
    double last = 0;
    double standardDeviation = 0;
    // The sample variance; 0 below two samples.
    double variance = 0;
  };

  void AddSample(double sample);
  void GetSnapshot(Snapshot& out) const;

 private:
  Snapshot values_;
  mutable Mutex mutex_;
};

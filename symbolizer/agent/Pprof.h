#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Error.h"

namespace agent::pprof {

using trovex::Error;
using trovex::Result;

struct Sample {
  std::vector<uintptr_t> stack;  // return addresses, innermost first
  std::vector<int64_t> values;   // one per sample type
};

struct Profile {
  std::vector<std::pair<std::string, std::string>> sampleTypes;  // type and unit
  std::string periodType;
  std::string periodUnit;
  int64_t period = 0;
  int64_t timeNanos = 0;
  int64_t durationNanos = 0;
  std::vector<Sample> samples;
};

// The pprof encoding (a gzip-compressed protocol buffer), written by hand.
std::string Encode(const Profile& profile);
Result<std::string> Gzip(const std::string& bytes);
Result<std::string> Gunzip(const std::string& bytes);

// The named runtime profiles: the stacks of all current threads ("threads") and the memory,
// thread-creation, blocking and mutex profiles, which this runtime keeps no samples for.
Result<std::string> Lookup(const std::string& name);

// One CPU profile at a time, sampled on SIGPROF.
Error StartCPUProfile();
Result<std::string> StopCPUProfile();

}  // namespace agent::pprof

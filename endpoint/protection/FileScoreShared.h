#pragma once

// What file scoring shares with quarantine: the lock that guards the published quarantine
// manager (queueing, restore and sample extraction read the pointer under it), the switches for
// the hashes that alerts carry beyond SHA-256 and the limits its events are read under.
#include <cstdint>

#include "RwLock.h"

namespace FileScore {

RwLock& ManagerLock();

struct HashSettings {
  bool withMd5 = false;
  bool withSha1 = false;
};
void SetHashSettings(HashSettings settings);
HashSettings GetHashSettings();

struct EventSettings {
  // The largest file scored, in bytes.
  uint64_t maxFileSize = 78643200;
  // Whether blocklisted diagnostic samples may ride along in their alerts.
  bool captureSamples = false;
  // Whether the production model blocks, as the documents of trust and exception checks say.
  bool productionPrevention = false;
};
void SetEventSettings(const EventSettings& settings);
EventSettings GetEventSettings();

}  // namespace FileScore

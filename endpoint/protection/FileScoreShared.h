#pragma once

// What file scoring shares with quarantine until file scoring itself is here: the lock that
// guards the published quarantine manager (queueing, restore and sample extraction read the
// pointer under it) and the switches for the hashes that alerts carry beyond SHA-256.
#include "RwLock.h"

namespace FileScore {

RwLock& ManagerLock();

struct HashSettings {
  bool withMd5 = false;
  bool withSha1 = false;
};
void SetHashSettings(HashSettings settings);
HashSettings GetHashSettings();

}  // namespace FileScore

#include "ThreadCache.h"

#include <time.h>

#include <cstddef>
#include <cstdint>

// Resolved only when the program runs with jemalloc (the agent); tests and sanitizer builds
// run on the system allocator and leave it null.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace {

thread_local int64_t lastReleaseSeconds = -1;

}  // namespace

namespace ThreadCache {

void Release() {
  if (mallctl != nullptr) mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}

void ReleaseBeforeBlocking() {
  if (mallctl == nullptr) return;
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return;
  if (now.tv_sec - lastReleaseSeconds < 1) return;
  lastReleaseSeconds = now.tv_sec;
  Release();
}

}  // namespace ThreadCache

#include "FileScoreShared.h"

#include <atomic>

#include "Mutex.h"

namespace FileScore {

namespace {
std::atomic<bool> g_scoreHashMd5{false};
std::atomic<bool> g_scoreHashSha1{false};
PlainMutex g_scoreEventSettingsLock;
EventSettings g_scoreEventSettings;
}  // namespace

RwLock& ManagerLock() {
  static RwLock lock;
  return lock;
}

void SetHashSettings(HashSettings settings) {
  g_scoreHashMd5.store(settings.withMd5, std::memory_order_relaxed);
  g_scoreHashSha1.store(settings.withSha1, std::memory_order_relaxed);
}

HashSettings GetHashSettings() {
  return {g_scoreHashMd5.load(std::memory_order_relaxed),
          g_scoreHashSha1.load(std::memory_order_relaxed)};
}

void SetEventSettings(const EventSettings& settings) {
  ScopedLock locked(g_scoreEventSettingsLock);
  g_scoreEventSettings = settings;
}

EventSettings GetEventSettings() {
  ScopedLock locked(g_scoreEventSettingsLock);
  return g_scoreEventSettings;
}

}  // namespace FileScore

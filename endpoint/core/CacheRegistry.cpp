#include "CacheRegistry.h"

#include <set>

#include "RwLock.h"

namespace {

struct Registry {
  std::set<const void*> caches;
  RwLock lock;
};

// Never destroyed: caches held by globals unregister during exit.
Registry& Instance() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

namespace CacheRegistry {

void Register(const void* cache) {
  if (cache == nullptr) return;
  Registry& registry = Instance();
  WriteLocked hold(registry.lock);
  registry.caches.insert(cache);
}

void Unregister(const void* cache) {
  if (cache == nullptr) return;
  Registry& registry = Instance();
  WriteLocked hold(registry.lock);
  registry.caches.erase(cache);
}

bool IsRegistered(const void* cache) {
  Registry& registry = Instance();
  ReadLocked hold(registry.lock);
  return registry.caches.count(cache) != 0;
}

}  // namespace CacheRegistry

#pragma once

// The live caches of the agent: every cache registers itself when it is made and unregisters
// itself when it is destroyed.
namespace CacheRegistry {

// A null address is ignored, and one already present is not added twice.
void Register(const void* cache);
void Unregister(const void* cache);
bool IsRegistered(const void* cache);

}  // namespace CacheRegistry

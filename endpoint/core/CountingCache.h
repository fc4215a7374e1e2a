#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

#include "CacheRegistry.h"
#include "Log.h"
#include "Mutex.h"

// A bounded least-recently-used map that counts its hits and misses and reports them when it
// goes away. Key: a process id or a text; value: a shared pointer or a text.
template <class Key, class Value>
class CountingCache {
 public:
  // ownerFile names the unit that owns the cache in the statistics line.
  CountingCache(uint64_t capacity, const char* ownerFile)
      : index_(1), capacity_(capacity), ownerFile_(ownerFile) {
    index_.max_load_factor(1.0f);
    CacheRegistry::Register(this);
  }

  virtual ~CountingCache() {
    if (Log::IsEnabled(LogDebug)) {
      Log::PrintMessage(LogDebug, ownerFile_, 100, "%s:%u Cache statistics: %ld Hits %ld Misses",
                        ownerFile_, 100u, static_cast<long>(hits_), static_cast<long>(misses_));
    }
    CacheRegistry::Unregister(this);
  }

  CountingCache(const CountingCache&) = delete;
  CountingCache& operator=(const CountingCache&) = delete;

  // Copies the value of a present key into out; out stays as passed on a miss.
  void Get(const Key& key, Value& out) {
    ScopedLock locked(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) {
      ++misses_;
      return;
    }
    ++hits_;
    if (found->second != recency_.begin()) {
      recency_.splice(recency_.begin(), recency_, found->second);
    }
    out = found->second->second;
  }

  void Put(const Key& key, const Value& value) {
    // Values that leave the cache are released after the unlock, so that destroying a shared
    // object never runs under the cache's lock.
    std::list<Entry> released;
    {
      ScopedLock locked(mutex_);
      recency_.emplace_front(key, value);
      const auto found = index_.find(key);
      if (found != index_.end()) {
        released.splice(released.end(), recency_, found->second);
        found->second = recency_.begin();
      } else {
        index_.emplace(key, recency_.begin());
      }
      if (index_.size() > capacity_) {
        const auto last = std::prev(recency_.end());
        index_.erase(last->first);
        released.splice(released.end(), recency_, last);
      }
    }
  }

  virtual void Clear() {
    std::list<Entry> released;
    ScopedLock locked(mutex_);
    released.swap(recency_);
    index_.clear();
  }

  uint64_t Size() {
    ScopedLock locked(mutex_);
    return index_.size();
  }
  int64_t Hits() {
    ScopedLock locked(mutex_);
    return hits_;
  }
  int64_t Misses() {
    ScopedLock locked(mutex_);
    return misses_;
  }

 protected:
  using Entry = std::pair<Key, Value>;

 private:
  std::list<Entry> recency_;
  std::unordered_map<Key, typename std::list<Entry>::iterator> index_;
  const uint64_t capacity_;
  int64_t misses_ = 0;
  int64_t hits_ = 0;
  const char* const ownerFile_;
  Mutex mutex_;
};

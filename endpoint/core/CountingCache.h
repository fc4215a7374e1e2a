#pragma once

#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CacheRegistry.h"
#include "Log.h"
#include "Mutex.h"
#include "StatusCode.h"

// The agent's bounded least-recently-used map. It keeps at most `capacity` entries, forgets the
// least recently used one when a new key does not fit, counts the hits and misses of its
// counted lookups (Get) and logs them at debug level when it goes away, under the name of the
// source file that owns it. It is entered in the cache registry while it exists.
//
// Every operation holds the cache's own recursive Mutex for its whole duration, so one cache
// may be shared by threads. Values that leave the cache (replaced, evicted, erased, cleared)
// are destroyed after the lock is released, so a value's destructor may take other locks.
// Lookup, store, erase and eviction take constant average time.
//
// Key needs std::hash and ==; Value must be copyable (shared pointers, texts, numbers).
template <class Key, class Value>
class CountingCache {
 public:
  // What a Put pushed out of a full cache.
  struct Eviction {
    bool happened = false;
    Key key{};
    Value value{};
  };

  // ownerFile names the owner in the statistics line, e.g. "QueueThread".
  CountingCache(uint64_t capacity, const char* ownerFile)
      : index_(1), capacity_(capacity), ownerFile_(ownerFile) {
    index_.max_load_factor(1.0f);
    CacheRegistry::Register(this);
  }

  // A cache made on first use, freed when its last holder lets go.
  static std::shared_ptr<CountingCache> Create(uint64_t capacity, const char* ownerFile) {
    return std::make_shared<CountingCache>(capacity, ownerFile);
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

  // Counted lookup: a hit moves the key to the front and copies its value into out; a miss
  // leaves out as passed.
  bool Get(const Key& key, Value& out) {
    ScopedLock locked(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) {
      ++misses_;
      return false;
    }
    ++hits_;
    if (found->second != recency_.begin()) {
      recency_.splice(recency_.begin(), recency_, found->second);
    }
    out = found->second->second;
    return true;
  }

  // Uncounted, and the recency order stays.
  bool Contains(const Key& key) {
    ScopedLock locked(mutex_);
    return index_.find(key) != index_.end();
  }

  // Stores the value as the most recent entry of the key, replacing an older value. When the
  // cache then holds more than its capacity the least recently used entry leaves; with evicted
  // given it is handed back there. Always Success: the index holds list positions, so the two
  // structures cannot disagree.
  StatusCode Put(const Key& key, const Value& value, Eviction* evicted = nullptr) {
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
        if (evicted != nullptr) {
          evicted->happened = true;
          evicted->key = last->first;
          evicted->value = last->second;
        }
        released.splice(released.end(), recency_, last);
      }
    }
    return StatusCode::Success;
  }

  // Stores the value as Put does unless the key holds one already: then that value is copied
  // into present, the entry becomes the most recent, and the answer is false.
  bool PutIfAbsent(const Key& key, const Value& value, Value& present) {
    std::list<Entry> released;
    ScopedLock locked(mutex_);
    const auto found = index_.find(key);
    if (found != index_.end()) {
      if (found->second != recency_.begin()) {
        recency_.splice(recency_.begin(), recency_, found->second);
      }
      present = found->second->second;
      return false;
    }
    recency_.emplace_front(key, value);
    index_.emplace(key, recency_.begin());
    if (index_.size() > capacity_) {
      const auto last = std::prev(recency_.end());
      index_.erase(last->first);
      released.splice(released.end(), recency_, last);
    }
    return true;
  }

  // Counted removal in one step: a hit moves the value into out and drops the key.
  bool Take(const Key& key, Value& out) {
    std::list<Entry> released;
    ScopedLock locked(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) {
      ++misses_;
      return false;
    }
    ++hits_;
    out = std::move(found->second->second);
    released.splice(released.end(), recency_, found->second);
    index_.erase(found);
    return true;
  }

  // Uncounted removal; false when the key is absent. With out given, the removed value is
  // moved there.
  bool Erase(const Key& key, Value* out = nullptr) {
    std::list<Entry> released;
    ScopedLock locked(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) return false;
    if (out != nullptr) *out = found->second->second;
    released.splice(released.end(), recency_, found->second);
    index_.erase(found);
    return true;
  }

  // Removes every entry and sets both counters to 0.
  virtual StatusCode Clear() {
    std::list<Entry> released;
    ScopedLock locked(mutex_);
    released.swap(recency_);
    index_.clear();
    hits_ = 0;
    misses_ = 0;
    return StatusCode::Success;
  }

  // Calls visit(key, value) for every entry, most recent first, under the lock: visit must
  // not call back into this cache from another thread, and should only copy what it needs.
  template <class Visit>
  void ForEach(Visit&& visit) {
    ScopedLock locked(mutex_);
    for (const Entry& entry : recency_) visit(entry.first, entry.second);
  }

  // Snapshots in recency order, most recent first.
  std::vector<Key> Keys() {
    return Snapshot<Key>([](const Entry& entry) { return entry.first; });
  }
  std::vector<Value> Values() {
    return Snapshot<Value>([](const Entry& entry) { return entry.second; });
  }

  uint64_t Capacity() const { return capacity_; }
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
  template <class Item, class Take>
  std::vector<Item> Snapshot(Take take) {
    std::vector<Item> items;
    ScopedLock locked(mutex_);
    items.reserve(index_.size());
    for (const Entry& entry : recency_) items.push_back(take(entry));
    return items;
  }

  std::list<Entry> recency_;
  std::unordered_map<Key, typename std::list<Entry>::iterator> index_;
  const uint64_t capacity_;
  int64_t misses_ = 0;
  int64_t hits_ = 0;
  const char* const ownerFile_;
  Mutex mutex_;
};

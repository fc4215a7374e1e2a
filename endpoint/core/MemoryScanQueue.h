#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "Condition.h"
#include "Log.h"

// A memory-scan queue of processes, each due at a monotonic time in milliseconds. The event
// type gives HasPid() and GetPid(), each under its own lock. The threads that drain the queue
// belong to memory protection: they hold the condition's mutex while they use the fields.
template <class EventT>
class ProcessQueue {
 public:
  struct Key {
    uint64_t due_ms;
    int32_t pid;
    bool operator<(const Key& other) const {
      return due_ms != other.due_ms ? due_ms < other.due_ms : pid < other.pid;
    }
    bool operator==(const Key& other) const {
      return due_ms == other.due_ms && pid == other.pid;
    }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return static_cast<size_t>(key.due_ms ^ static_cast<uint64_t>(static_cast<uint32_t>(key.pid)));
    }
  };

  ProcessQueue(bool multiplePerProcess, uint32_t throttleMs)
      : multiple_per_process(multiplePerProcess), throttle_ms(throttleMs) {}

  // Dropped without a word when the event has no process id, the queue is stopped or full,
  // the key is queued already, or the process is queued and one entry per process is allowed.
  void Enqueue(const std::shared_ptr<EventT>& event, uint64_t dueMs) {
    if (!event || !event->HasPid()) return;
    const int32_t pid = event->GetPid();
    condition.Lock();
    if (!stopped && (multiple_per_process || by_process.find(pid) == by_process.end())) {
      Insert(event, pid, dueMs);
    }
    condition.Unlock();
  }

  // With the condition's mutex held.
  void Insert(const std::shared_ptr<EventT>& event, int32_t pid, uint64_t dueMs) {
    const Key key{dueMs, pid};
    if (due_entries.find(key) != due_entries.end() || due_entries.size() >= limit) return;
    by_process[pid].insert(key);
    due_entries.emplace_hint(due_entries.end(), key, event);
    condition.Signal();
  }

  void RemoveProcess(int32_t pid) {
    condition.Lock();
    auto it = by_process.find(pid);
    if (it != by_process.end()) {
      if (it->second.size() == due_entries.size()) {
        due_entries.clear();
      } else {
        for (const Key& key : it->second) due_entries.erase(key);
      }
      by_process.erase(it);
    }
    last_scan.erase(pid);
    condition.Unlock();
  }

  // With the condition's mutex held. Removes one entry and hands out its event.
  std::shared_ptr<EventT> Erase(typename std::map<Key, std::shared_ptr<EventT>>::iterator entry) {
    std::shared_ptr<EventT> event = std::move(entry->second);
    const Key key = entry->first;
    due_entries.erase(entry);
    auto keys = by_process.find(key.pid);
    if (keys != by_process.end()) {
      keys->second.erase(key);
      if (keys->second.empty()) by_process.erase(keys);
    }
    return event;
  }

  // Empties the queue and its throttle table and takes entries again.
  void Clear() {
    condition.Lock();
    due_entries.clear();
    by_process.clear();
    last_scan.clear();
    stopped = false;
    condition.Unlock();
  }

  // Hands every due entry over to target, due at once, unless its process was handed over
  // within the throttle time; such an entry is dropped, not delayed. The lock is released
  // before target's is taken, so no thread holds both.
  template <class Clock>
  void OnTick(ProcessQueue& target, const Clock& now, const std::atomic<bool>& stop) {
    while (!stop.load(std::memory_order_acquire)) {
      std::shared_ptr<EventT> next;
      uint64_t dueNow = 0;
      condition.Lock();
      dueNow = now();
      for (auto it = last_scan.begin(); it != last_scan.end();) {
        it = it->second + throttle_ms < dueNow ? last_scan.erase(it) : std::next(it);
      }
      while (!due_entries.empty() && due_entries.begin()->first.due_ms <= dueNow) {
        std::shared_ptr<EventT> event = Erase(due_entries.begin());
        if (!event) continue;
        const int32_t pid = event->GetPid();
        const unsigned type = static_cast<unsigned>(event->GetEventType());
        if (last_scan.find(pid) != last_scan.end()) {
          NV_LOG(LogTrace, "Scan throttled pid:%u type:%u", static_cast<unsigned>(pid), type);
          continue;
        }
        if (throttle_ms > 0) last_scan[pid] = dueNow;
        if (type != 4) {
          NV_LOG(LogDebug, "Scanning pid:%u type:%u throttle:%u", static_cast<unsigned>(pid), type,
                 throttle_ms);
        }
        next = std::move(event);
        break;
      }
      condition.Unlock();
      if (!next) return;
      target.Enqueue(next, dueNow);
    }
  }

  bool stopped = false;
  uint64_t limit = 4096;
  uint32_t unused = 500;
  const bool multiple_per_process;
  Condition condition;
  std::map<Key, std::shared_ptr<EventT>> due_entries;
  std::unordered_map<int32_t, std::unordered_set<Key, KeyHash>> by_process;
  const uint32_t throttle_ms;
  std::unordered_map<int32_t, uint64_t> last_scan;
};

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "Condition.h"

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

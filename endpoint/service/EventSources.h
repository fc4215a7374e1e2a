#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "Mutex.h"

// Per-process paths by descriptor number, bounded: a store into a full tracker drops the entry
// stored or refreshed longest ago, after refreshing the working and root folder entries so
// that those two stay.
class FdTracker {
 public:
  static constexpr int32_t kWorkingDirectory = -100;
  static constexpr int32_t kRootDirectory = -200;

  explicit FdTracker(size_t capacity) : capacity_(capacity) {}

  void Store(int32_t fd, const std::string& path);
  bool Find(int32_t fd, std::string& path) const;
  size_t Size() const { return byFd_.size(); }

 private:
  using Order = std::list<std::pair<int32_t, std::string>>;
  void Refresh(int32_t fd);

  size_t capacity_;
  Order order_;  // oldest first
  std::unordered_map<int32_t, Order::iterator> byFd_;
};

// The shared state of the kernel event sources that the scan of running processes fills.
class EventSources {
 public:
  static EventSources& Instance();

  // Guards every member below.
  Mutex mutex;
  std::unordered_map<int32_t, uint64_t> mountNamespaces;
  uint64_t largestMountNamespace = 0;
  std::unordered_map<int32_t, std::shared_ptr<FdTracker>> fdTrackers;
};

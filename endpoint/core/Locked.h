#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "RwLock.h"

// Process-wide values that one component writes and many read. Readers always get a copy taken
// under the read lock, so no caller ever holds a reference into a guarded value.

// Version grows with every Set, so a reader that keeps something made from the value can tell
// it is stale without taking the lock.
class LockedString {
 public:
  std::string Get() const;
  void Set(const std::string& text);
  void Set(std::string&& text);
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  std::string text_;
  mutable RwLock lock_;
  std::atomic<uint64_t> version_{0};
};

class LockedStringList {
 public:
  std::vector<std::string> Get() const;
  void Set(std::vector<std::string> texts);
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  std::vector<std::string> texts_;
  mutable RwLock lock_;
  std::atomic<uint64_t> version_{0};
};

class LockedFlag {
 public:
  bool Get() const;
  void Set(bool value);

 private:
  uint8_t value_ = 0;
  mutable RwLock lock_;
};

class LockedNumber {
 public:
  int64_t Get() const;
  void Set(int64_t value);

 private:
  int64_t value_ = 0;
  mutable RwLock lock_;
};

// Seconds since 1970.
class LockedTime {
 public:
  int64_t Get() const;
  void Set(int64_t seconds);

 private:
  int64_t seconds_ = 0;
  mutable RwLock lock_;
};

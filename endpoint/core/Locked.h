#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RwLock.h"

// Process-wide values that one component writes and many read. Readers always get a copy taken
// under the read lock, so no caller ever holds a reference into a guarded value.

class LockedString {
 public:
  std::string Get() const;
  void Set(const std::string& text);
  void Set(std::string&& text);

 private:
  std::string text_;
  mutable RwLock lock_;
};

class LockedStringList {
 public:
  std::vector<std::string> Get() const;
  void Set(std::vector<std::string> texts);

 private:
  std::vector<std::string> texts_;
  mutable RwLock lock_;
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

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Mutex.h"

// How many documents with the same values of some fields one process may send.
struct UniqueLimit {
  uint64_t limit = 0;
  uint64_t history = 0;  // value combinations remembered per process
  std::vector<std::string> fields;  // dotted paths into the event document
  // SHA-256 of the field paths joined with "||", as hexadecimal text; a limit whose fields stay
  // the same keeps its counts across configurations.
  std::string key;

  static UniqueLimit Make(uint64_t limit, uint64_t history, std::vector<std::string> fields);
};

// The policy's list of uniqueness limits; each configuration replaces the whole list.
class UniqueLimits {
 public:
  static UniqueLimits& Global();

  void Replace(std::vector<UniqueLimit> limits);
  std::vector<UniqueLimit> Snapshot();
  bool IsEmpty();

  // Held while the document sender walks List().
  Mutex& Lock() { return lock_; }
  const std::vector<UniqueLimit>& List() const { return limits_; }

 private:
  Mutex lock_;
  std::vector<UniqueLimit> limits_;
};

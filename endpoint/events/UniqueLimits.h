#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Mutex.h"
#include "UniqueEventRule.h"

// The policy's uniqueness limits (UniqueEventRule: how many documents with the same values of
// some fields one process may send); each configuration replaces the whole list. A rule whose
// fields stay the same keeps its key, so its counts survive a configuration.
class UniqueLimits {
 public:
  static UniqueLimits& Global();

  // A rule with its key (SHA-256 of the field paths joined with "||"), as the events reader
  // makes them.
  static UniqueEventRule MakeRule(uint64_t limit, uint64_t history,
                                  std::vector<std::string> fields);
  // The key as the per-process caches are filed under.
  static std::string KeyText(const UniqueEventRule& rule);

  void Replace(std::vector<UniqueEventRule> rules);
  bool IsEmpty();

  // Held while the document sender walks List().
  Mutex& Lock() { return lock_; }
  const std::vector<UniqueEventRule>& List() const { return rules_; }

 private:
  Mutex lock_;
  std::vector<UniqueEventRule> rules_;
};

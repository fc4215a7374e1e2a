#pragma once

#include <atomic>
#include <string>

#include "RwLock.h"

// What a rule-set load reported; empty names mean nothing was loaded.
struct RuleSetRef {
  std::string name;
  std::string identifier;
  bool IsEmpty() const { return name.empty() && identifier.empty(); }
};

// The published memory-scan rule sets and the alert hash switches. The alerts component writes
// it after a successful load, under lock for writing; the switches are also read without the
// lock by the alert writers.
struct MemoryScanRuleState {
  RwLock lock;
  bool productionEnabled = false;
  bool diagnosticEnabled = false;
  std::atomic<bool> md5{false};
  std::atomic<bool> sha1{false};
  RuleSetRef combined;
  RuleSetRef production;
  RuleSetRef diagnostic;

  static MemoryScanRuleState& Global();
};

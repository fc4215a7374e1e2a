#pragma once

#include <atomic>
#include <string>

#include "RwLock.h"
#include "YaraLib.h"

// The published memory-scan rule sets and the alert hash switches. The alerts component writes
// it after a successful load, under lock for writing; the switches are also read without the
// lock by the alert writers.
struct MemoryScanRuleState {
  RwLock lock;
  bool productionEnabled = false;
  bool diagnosticEnabled = false;
  std::atomic<bool> md5{false};
  std::atomic<bool> sha1{false};
  YaraRuleSetKey combined;
  YaraRuleSetKey production;
  YaraRuleSetKey diagnostic;

  static MemoryScanRuleState& Global();
};

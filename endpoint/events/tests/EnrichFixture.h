#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Event.h"
#include "ProcessCache.h"
#include "support/ScratchDir.h"

// A private process cache over a fixture host: /proc files written per test, passwd and group
// served through the user and group cache (root 0, alice 1000 in staff 50 and wheel 10, bob
// 1001 in no group), Kubernetes off, options and capture list cleared.
class EnrichTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kTicks = 134000000000000000ull;  // a time in 2025, in 1601 ticks

  void SetUp() override;
  void TearDown() override;

  // /proc/<pid>/stat with the given process group, session, terminal number and start time.
  void WriteStat(int32_t pid, const std::string& comm, uint32_t ppid, uint32_t pgrp,
                 uint32_t session, uint32_t tty, uint64_t startTicks);
  void WriteProcFile(int32_t pid, const std::string& name, const std::string& content);

  static std::shared_ptr<ProcessEvent> Event(uint32_t opcode, int32_t pid, uint64_t time = kTicks);
  static std::shared_ptr<ProcessEvent> Fork(int32_t pid, int32_t ppid, uint64_t time = kTicks);
  static std::shared_ptr<ProcessEvent> Exec(int32_t pid, const std::string& path,
                                            const TextList& args, uint64_t time = kTicks);
  static std::shared_ptr<ProcessEvent> Scan(int32_t pid, int32_t ppid, const std::string& path,
                                            uint64_t time = kTicks);

  // Attaches the cached entry and enriches; the entry used is left in entry_.
  StatusCode Run(const std::shared_ptr<ProcessEvent>& event);
  std::shared_ptr<ProcessCacheEntry> Live(uint32_t pid);
  std::shared_ptr<ProcessCacheEntry> Retired(uint32_t pid);
  void SetKubernetes(bool on);

  ProcessCache cache_;
  std::shared_ptr<ProcessCacheEntry> entry_;
  std::unique_ptr<ScratchDir> root_;
};

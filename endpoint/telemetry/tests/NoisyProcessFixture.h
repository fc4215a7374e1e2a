#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "NoisyProcessTracker.h"
#include "ProcessCache.h"
#include "ProcessCacheEntry.h"

// One ended or live process as the tracker sees it.
struct NoisyEntrySpec {
  uint32_t pid = 0;
  uint32_t parentPid = 0;  // 0: no parent pid
  std::string commandLine;
  std::string parentCommandLine;  // empty: none
  uint64_t events = 0;
  bool withEntityId = true;
  std::string executable = "/usr/bin/tool";

  NoisyEntrySpec& Pid(uint32_t value) { return Set(pid, value); }
  NoisyEntrySpec& ParentPid(uint32_t value) { return Set(parentPid, value); }
  NoisyEntrySpec& CommandLine(std::string value) { return Set(commandLine, std::move(value)); }
  NoisyEntrySpec& ParentCommandLine(std::string value) {
    return Set(parentCommandLine, std::move(value));
  }
  NoisyEntrySpec& Events(uint64_t value) { return Set(events, value); }
  NoisyEntrySpec& WithEntityId(bool value) { return Set(withEntityId, value); }
  NoisyEntrySpec& Executable(std::string value) { return Set(executable, std::move(value)); }

 private:
  template <class T, class V>
  NoisyEntrySpec& Set(T& field, V&& value) {
    field = std::forward<V>(value);
    return *this;
  }
};

inline std::shared_ptr<ProcessCacheEntry> MakeNoisyEntry(const NoisyEntrySpec& spec) {
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetPid(static_cast<int32_t>(spec.pid));
  if (spec.parentPid != 0) entry->SetParentPid(spec.parentPid);
  if (!spec.commandLine.empty()) entry->SetCommandLine(spec.commandLine);
  if (!spec.parentCommandLine.empty()) entry->SetParentCommandLine(spec.parentCommandLine);
  if (spec.withEntityId) entry->SetUniquePid("entity-" + std::to_string(spec.pid));
  entry->SetProcessName(spec.executable);
  entry->Statistics.eventCount = spec.events;
  entry->Statistics.counts[2] = spec.events;
  return entry;
}

// A tracker over its own process cache and a clock the test moves.
class NoisyTrackerFixture : public testing::Test {
 protected:
  static constexpr uint64_t kStartNs = 1'700'000'000'000'000'000ull;
  static constexpr uint64_t kSecondNs = 1'000'000'000ull;

  uint64_t NowTicks() const { return NoisyProcessTicks(nowNs_.load()); }
  void Advance(uint64_t seconds) { nowNs_ += seconds * kSecondNs; }

  // Queues the entry as an ended process and folds it in.
  StatusCode Track(const NoisyEntrySpec& spec) {
    tracker_.Enqueue(MakeNoisyEntry(spec));
    return tracker_.ProcessNext();
  }
  // Caches the entry as a live process.
  std::shared_ptr<ProcessCacheEntry> Live(const NoisyEntrySpec& spec) {
    auto entry = MakeNoisyEntry(spec);
    EXPECT_EQ(cache_.Insert(entry), StatusCode::Success);
    return entry;
  }

  std::atomic<uint64_t> nowNs_{kStartNs};
  ProcessCache cache_;
  NoisyProcessTracker tracker_{&cache_, [this] { return nowNs_.load(); }};
};

#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "Event.h"
#include "MemoryProtection.h"
#include "MemorySampleCache.h"
#include "MemoryScan.h"

// The scanning state as at process start, with a clock the test moves; restored afterwards.
class MemoryScanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    MemoryScan::StopScanning();
    ResetScanState();
    MemoryScan::State().hooks.now = [this] { return clockMs.load(); };
  }
  void TearDown() override {
    MemoryScan::StopScanning();
    ResetScanState();
  }

  static void ResetScanState() {
    MemoryScanState& state = MemoryScan::State();
    state.scheduleQueue.Clear();
    state.scanQueue.Clear();
    {
      WriteLocked locked(state.alertedLock);
      state.alerted.clear();
    }
    state.hooks = MemoryScanHooks::Defaults();
    state.stop = false;
    state.stopEvent.Reset();
    MemoryProtection::Settings().Reset();
    MemorySampleCache::Production().Clear();
    MemorySampleCache::Diagnostic().Clear();
  }

  static std::shared_ptr<Event> ProcessEventOf(int32_t pid, const std::string& action) {
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetTimestamp(1);
    event->SetPid(pid);
    if (!action.empty()) event->AddEventAction(action);
    return event;
  }

  static std::shared_ptr<NetworkEvent> NetworkEventOf(int32_t pid, const std::string& direction,
                                                      uint32_t port) {
    auto event = std::make_shared<NetworkEvent>(true);
    event->SetTimestamp(1);
    event->SetPid(pid);
    event->SetUniquePid("entity-" + std::to_string(pid));
    event->SetNetworkType("ipv4");
    event->SetNetworkTransport("tcp");
    event->SetNetworkDirection(direction);
    event->SetDestinationPort(port);
    return event;
  }

  static size_t Pending(MemoryProcessQueue& queue) {
    queue.condition.Lock();
    const size_t size = queue.due_entries.size();
    queue.condition.Unlock();
    return size;
  }

  std::atomic<uint64_t> clockMs{1000000};
};

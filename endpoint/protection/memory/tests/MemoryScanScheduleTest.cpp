#include <gtest/gtest.h>

#include <vector>

#include "CallbackRegistry.h"
#include "Cron.h"
#include "support/LogCapture.h"
#include "ProcessCache.h"
#include "ProcessCacheEntry.h"
#include "support/MemoryScanFixture.h"

namespace {

class MemoryScanScheduleTest : public MemoryScanFixture {
 protected:
  // Moves the clock and runs the tick; returns the pids handed to the scan queue, which is
  // emptied.
  std::vector<int32_t> TickAt(uint64_t ms) {
    clockMs = ms;
    MemoryScan::OnTick();
    MemoryProcessQueue& scan = MemoryScan::State().scanQueue;
    std::vector<int32_t> pids;
    scan.condition.Lock();
    while (!scan.due_entries.empty()) {
      pids.push_back(scan.due_entries.begin()->first.pid);
      scan.Erase(scan.due_entries.begin());
    }
    scan.condition.Unlock();
    return pids;
  }

  std::vector<uint64_t> ScheduledTimes() {
    MemoryProcessQueue& queue = MemoryScan::State().scheduleQueue;
    std::vector<uint64_t> times;
    queue.condition.Lock();
    for (const auto& [key, event] : queue.due_entries) times.push_back(key.due_ms);
    queue.condition.Unlock();
    return times;
  }
};

TEST_F(MemoryScanScheduleTest, ExecIsScannedAfterFiveSecondsAndAgainAfterTwoMinutes) {
  const uint64_t start = clockMs;
  ASSERT_EQ(MemoryScan::OnEvent(ProcessEventOf(4242, "exec")), StatusCode::Success);
  EXPECT_EQ(ScheduledTimes(), (std::vector<uint64_t>{start + 5000, start + 120000}));
  EXPECT_TRUE(TickAt(start + 4999).empty());
  EXPECT_EQ(TickAt(start + 5000), std::vector<int32_t>{4242});
  EXPECT_TRUE(TickAt(start + 119999).empty());
  // The throttle of the first hand-over has run out when the second falls due.
  EXPECT_EQ(TickAt(start + 120000), std::vector<int32_t>{4242});
  EXPECT_EQ(Pending(MemoryScan::State().scheduleQueue), 0u);
}

TEST_F(MemoryScanScheduleTest, StartAndExecTogetherAreThrottledToOneScanEach) {
  LogCapture log;
  const uint64_t start = clockMs;
  MemoryScan::OnEvent(ProcessEventOf(77, "start"));
  clockMs = start + 10;
  MemoryScan::OnEvent(ProcessEventOf(77, "exec"));
  EXPECT_EQ(ScheduledTimes().size(), 4u);
  EXPECT_EQ(TickAt(start + 5010), std::vector<int32_t>{77});
  EXPECT_EQ(log.Count("Scan throttled pid:77 type:4"), 1u);
  EXPECT_EQ(TickAt(start + 120010), std::vector<int32_t>{77});
  EXPECT_EQ(log.Count("Scan throttled pid:77 type:4"), 2u);
  EXPECT_EQ(Pending(MemoryScan::State().scheduleQueue), 0u);
}

TEST_F(MemoryScanScheduleTest, ActionsThatScheduleAndThoseThatDoNot) {
  struct Case {
    const char* action;
    bool forkScan;
    size_t scheduled;
  };
  const Case cases[] = {
      {"fork", false, 0}, {"fork", true, 2}, {"exec", false, 2},   {"start", false, 2},
      {"exit", false, 0}, {"", false, 0},    {"setuid", true, 0},
  };
  for (const Case& c : cases) {
    ResetScanState();
    MemoryScan::State().hooks.now = [this] { return clockMs.load(); };
    MemoryProtection::Settings().forkScan = c.forkScan;
    auto event = ProcessEventOf(500, c.action);
    if (*c.action == '\0') event->SetEventAction({});
    EXPECT_EQ(MemoryScan::OnEvent(event), StatusCode::Success) << c.action;
    EXPECT_EQ(Pending(MemoryScan::State().scheduleQueue), c.scheduled) << c.action;
  }
}

TEST_F(MemoryScanScheduleTest, EndRemovesBothQueuesAndTheThrottle) {
  MemoryScanState& state = MemoryScan::State();
  const uint64_t start = clockMs;
  MemoryScan::OnEvent(ProcessEventOf(31, "exec"));
  MemoryScan::OnEvent(ProcessEventOf(32, "exec"));
  clockMs = start + 5000;
  MemoryScan::OnTick();
  ASSERT_EQ(Pending(state.scanQueue), 2u);
  MemoryScan::OnEvent(ProcessEventOf(31, "end"));
  EXPECT_EQ(Pending(state.scanQueue), 1u);
  EXPECT_EQ(Pending(state.scheduleQueue), 1u);
  state.scheduleQueue.condition.Lock();
  EXPECT_EQ(state.scheduleQueue.last_scan.count(31), 0u);
  EXPECT_EQ(state.scheduleQueue.last_scan.count(32), 1u);
  EXPECT_EQ(state.scheduleQueue.by_process.count(31), 0u);
  state.scheduleQueue.condition.Unlock();
}

TEST_F(MemoryScanScheduleTest, EventsWithoutTheirFieldsAreRefused) {
  const StatusCode invalid = StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore;
  MemoryProtection::Settings().scanOnNetworkEvent = true;
  EXPECT_EQ(MemoryScan::OnEvent(nullptr), StatusCode::InvalidParameter);
  auto noTime = ProcessEventOf(9, "exec");
  noTime->ClearTimestamp();
  auto noPid = ProcessEventOf(9, "exec");
  noPid->ClearPid();
  auto noAction = ProcessEventOf(9, "");
  std::vector<std::shared_ptr<Event>> refused = {noTime, noPid, noAction};
  auto noEntity = NetworkEventOf(9, "egress", 443);
  noEntity->ClearUniquePid();
  auto noType = NetworkEventOf(9, "egress", 443);
  noType->ClearNetworkType();
  auto noTransport = NetworkEventOf(9, "egress", 443);
  noTransport->ClearNetworkTransport();
  auto noDirection = NetworkEventOf(9, "egress", 443);
  noDirection->ClearNetworkDirection();
  auto noPort = NetworkEventOf(9, "egress", 443);
  noPort->ClearDestinationPort();
  refused.insert(refused.end(), {noEntity, noType, noTransport, noDirection, noPort});
  for (size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(MemoryScan::OnEvent(refused[i]), invalid) << i;
  }
  EXPECT_EQ(Pending(MemoryScan::State().scheduleQueue), 0u);
}

TEST(MemoryScanConnectionKeyTest, PortsFromTheEphemeralRangeShareOneKey) {
  struct Case {
    uint32_t port;
    const char* key;
  };
  const Case cases[] = {{443, "ipv4:tcp:443"},
                        {32767, "ipv4:tcp:32767"},
                        {32768, "ipv4:tcp:32768+"},
                        {50000, "ipv4:tcp:32768+"},
                        {0, "ipv4:tcp:0"}};
  for (const Case& c : cases) {
    EXPECT_EQ(MemoryScan::ConnectionKey("ipv4", "tcp", c.port), c.key) << c.port;
  }
}

TEST_F(MemoryScanScheduleTest, NewConnectionKindsScheduleOncePerDirection) {
  ProcessCache cache;
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetPid(600);
  entry->SetUniquePid("entity-600");
  ASSERT_EQ(cache.Insert(entry), StatusCode::Success);
  MemoryScan::State().hooks.processCache = &cache;
  MemoryScanState& state = MemoryScan::State();

  // Off: nothing, and no failure.
  EXPECT_EQ(MemoryScan::OnEvent(NetworkEventOf(600, "egress", 40000)), StatusCode::Success);
  EXPECT_EQ(Pending(state.scheduleQueue), 0u);

  MemoryProtection::Settings().scanOnNetworkEvent = true;
  EXPECT_EQ(MemoryScan::OnEvent(NetworkEventOf(600, "egress", 40000)), StatusCode::Success);
  clockMs += 1;
  EXPECT_EQ(MemoryScan::OnEvent(NetworkEventOf(600, "egress", 50000)), StatusCode::Success);
  EXPECT_EQ(Pending(state.scheduleQueue), 1u);
  EXPECT_EQ(MemoryScan::OnEvent(NetworkEventOf(600, "ingress", 22)), StatusCode::Success);
  clockMs += 1;
  EXPECT_EQ(MemoryScan::OnEvent(NetworkEventOf(600, "egress", 22)), StatusCode::Success);
  EXPECT_EQ(Pending(state.scheduleQueue), 3u);
  EXPECT_EQ(entry->MemoryScanEgressKeys,
            (std::set<std::string>{"ipv4:tcp:22", "ipv4:tcp:32768+"}));
  EXPECT_EQ(entry->MemoryScanIngressKeys, (std::set<std::string>{"ipv4:tcp:22"}));

  // All three fall due within the throttle: one scan.
  EXPECT_EQ(TickAt(clockMs), std::vector<int32_t>{600});

  EXPECT_EQ(MemoryScan::OnEvent(NetworkEventOf(601, "egress", 22)),
            StatusCode::RequestedProcessWasNotFound);
}

TEST_F(MemoryScanScheduleTest, AlertedProcessesArePrunedAfterFiveMinutes) {
  MemoryScanState& state = MemoryScan::State();
  {
    WriteLocked locked(state.alertedLock);
    state.alerted[1] = AlertedProcess{clockMs - 300001, "a", ""};
    state.alerted[2] = AlertedProcess{clockMs - 300000, "b", ""};
  }
  MemoryScan::OnTick();
  ReadLocked locked(state.alertedLock);
  EXPECT_EQ(state.alerted.count(1), 0u);
  EXPECT_EQ(state.alerted.count(2), 1u);
}

TEST_F(MemoryScanScheduleTest, StartStopStartLeavesUsableQueuesAndThread) {
  ASSERT_EQ(Cron::Create(), StatusCode::Success);
  MemoryScanState& state = MemoryScan::State();
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(MemoryProtection::Start(), StatusCode::Success) << round;
    EXPECT_TRUE(state.thread.IsRunning());
    EXPECT_TRUE(state.registered);
    MemoryScan::OnEvent(ProcessEventOf(900, "exec"));
    EXPECT_EQ(Pending(state.scheduleQueue), 2u) << round;
    EXPECT_EQ(MemoryProtection::Stop(), StatusCode::Success);
    EXPECT_FALSE(state.thread.IsRunning());
    EXPECT_FALSE(state.registered);
    EXPECT_EQ(Pending(state.scheduleQueue), 0u);
    state.scheduleQueue.condition.Lock();
    EXPECT_FALSE(state.scheduleQueue.stopped);
    state.scheduleQueue.condition.Unlock();
  }
  // Stopping twice, and stopping what never started, is harmless.
  MemoryScan::StopScanning();
  // A name taken in the event registry fails the start and leaves nothing running.
  ASSERT_EQ(CallbackRegistry::Instance().Register("memoryProtection",
                                                  [](std::shared_ptr<Event>*, void*) {}),
            StatusCode::Success);
  EXPECT_EQ(MemoryProtection::Start(), StatusCode::AlreadyExists);
  EXPECT_FALSE(state.thread.IsRunning());
  CallbackRegistry::Instance().Unregister("memoryProtection");
}

}  // namespace

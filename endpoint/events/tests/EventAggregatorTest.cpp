#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "EventUpdater.h"
#include "NetworkEventAggregator.h"
#include "ProcessEventAggregator.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kHour = 3600 * kSecond;
constexpr uint32_t kFork = 9, kExec = 5, kEnd = 2, kUidChange = 6, kAlreadyRunning = 3;
constexpr uint32_t kAttempted = 12, kAggregatorDisconnect = 13, kAccepted = 15;

class AggregatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Set(CLOCK_REALTIME, 1'700'000'000 * kSecond);
    clock_.Set(CLOCK_MONOTONIC, 1000 * kSecond);
    processes_.Configure(true);
    network_.Configure(true);
  }

  void Advance(uint64_t ns) {
    clock_.Advance(CLOCK_MONOTONIC, ns);
    clock_.Advance(CLOCK_REALTIME, ns);
  }

  std::shared_ptr<Event> Process(const std::string& uniquePid, uint32_t opcode) {
    auto event = MakeProcessEvent(false);
    event->SetOpcode(opcode);
    if (!uniquePid.empty()) event->SetUniquePid(uniquePid);
    event->SetId("id-" + std::to_string(++serial_));
    event->SetTimestamp(serial_ * 1000);
    event->SetPid(static_cast<int32_t>(serial_));
    EventUpdater::UpdateProcessEvent(event.get());
    return event;
  }

  std::shared_ptr<NetworkEvent> Connection(uint32_t opcode) {
    auto event = MakeNetworkEvent(false);
    event->SetOpcode(opcode);
    event->SetNetworkDirection(std::string("egress"));
    event->SetSourceAddress(std::string("10.0.0.1"));
    event->SetSourcePort(40000);
    event->SetDestinationAddress(std::string("10.0.0.2"));
    event->SetDestinationPort(443);
    event->SetId("id-" + std::to_string(++serial_));
    event->SetTimestamp(serial_ * 1000);
    EventUpdater::UpdateNetworkEvent(event.get());
    return event;
  }

  static TextList Actions(const std::shared_ptr<Event>& event) {
    return event == nullptr ? TextList{"<none>"} : event->GetEventAction();
  }

  FakeClock clock_;
  ProcessEventAggregator processes_;
  NetworkEventAggregator network_;
  uint64_t serial_ = 0;
};

TEST_F(AggregatorTest, ForkExecAndEndFoldIntoOneEvent) {
  auto fork = Process("p1", kFork);
  ASSERT_EQ(processes_.Offer(fork), StatusCode::Success);
  Advance(kSecond);
  ASSERT_EQ(processes_.Offer(Process("p1", kExec)), StatusCode::Success);
  EXPECT_EQ(processes_.Flush(), nullptr);
  Advance(kSecond);
  auto end = Process("p1", kEnd);
  ASSERT_EQ(processes_.Offer(end), StatusCode::Success);

  auto aggregate = processes_.Flush();
  ASSERT_NE(aggregate, nullptr);
  EXPECT_EQ(aggregate->GetEventType(), EventType::Process);
  EXPECT_EQ(Actions(aggregate), (TextList{"fork", "exec", "end"}));
  EXPECT_EQ(aggregate->GetEventTypeKds(), (TextList{"start", "start", "end"}));
  EXPECT_EQ(aggregate->GetTimestamp(), fork->GetTimestamp());
  EXPECT_EQ(aggregate->GetId(), end->GetId());
  EXPECT_EQ(aggregate->GetPid(), end->GetPid());
  EXPECT_EQ(aggregate->GetEventCategory(), TextList{"process"});
  EXPECT_EQ(processes_.Flush(), nullptr);
  EXPECT_EQ(processes_.PendingGroupCount(), 0u);
  // The folded events themselves are left as they were.
  EXPECT_EQ(Actions(fork), TextList{"fork"});
}

TEST_F(AggregatorTest, FoldRulesOfProcessRuns) {
  struct Case {
    const char* name;
    std::vector<uint32_t> opcodes;
    std::vector<TextList> aggregates;  // in flush order, all due
  } cases[] = {
      {"fork and exec", {kFork, kExec}, {{"fork", "exec"}}},
      {"fork and end", {kFork, kEnd}, {{"fork", "end"}}},
      {"exec and end", {kExec, kEnd}, {{"exec", "end"}}},
      {"exec then exec", {kExec, kExec}, {{"exec"}, {"exec"}}},
      {"a change breaks the chain", {kFork, kUidChange, kExec}, {{"fork"}, {"uid_change"}, {"exec"}}},
      {"end then fork", {kEnd, kFork}, {{"end"}, {"fork"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessEventAggregator aggregator;
    aggregator.Configure(true);
    for (uint32_t opcode : c.opcodes) ASSERT_EQ(aggregator.Offer(Process("p", opcode)), StatusCode::Success);
    Advance(10 * kSecond);
    std::vector<std::shared_ptr<Event>> out;
    aggregator.FlushDue(out);
    ASSERT_EQ(out.size(), c.aggregates.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(Actions(out[i]), c.aggregates[i]) << i;
    EXPECT_EQ(aggregator.PendingGroupCount(), 0u);
  }
}

// The window runs on the monotonic clock from the offer; wall-clock steps change nothing.
TEST_F(AggregatorTest, LoneForkIsDueAfterTheWindowWhateverTheWallClockDoes) {
  for (int64_t step : {int64_t{0}, int64_t(kHour), -int64_t(kHour)}) {
    SCOPED_TRACE(step);
    ProcessEventAggregator aggregator;
    aggregator.Configure(true);
    ASSERT_EQ(aggregator.Offer(Process("p", kFork)), StatusCode::Success);
    clock_.Set(CLOCK_REALTIME, clock_.Get(CLOCK_REALTIME) + static_cast<uint64_t>(step));
    clock_.Advance(CLOCK_MONOTONIC, 5 * kSecond - 1);
    EXPECT_EQ(aggregator.Flush(), nullptr);
    clock_.Advance(CLOCK_MONOTONIC, 1);
    EXPECT_EQ(Actions(aggregator.Flush()), TextList{"fork"});
    EXPECT_EQ(aggregator.PendingGroupCount(), 0u);
  }
}

TEST_F(AggregatorTest, LeftoverOfARunWaitsForItsOwnWindow) {
  ASSERT_EQ(processes_.Offer(Process("p", kExec)), StatusCode::Success);
  Advance(2 * kSecond);
  ASSERT_EQ(processes_.Offer(Process("p", kExec)), StatusCode::Success);
  Advance(3 * kSecond);
  EXPECT_EQ(Actions(processes_.Flush()), TextList{"exec"});
  EXPECT_EQ(processes_.Flush(), nullptr);
  EXPECT_EQ(processes_.PendingGroupCount(), 1u);
  Advance(2 * kSecond);
  EXPECT_EQ(Actions(processes_.Flush()), TextList{"exec"});
}

TEST_F(AggregatorTest, ClosedGroupsLeaveBeforeOlderOpenOnes) {
  ASSERT_EQ(processes_.Offer(Process("old", kFork)), StatusCode::Success);
  Advance(kSecond);
  ASSERT_EQ(processes_.Offer(Process("a", kFork)), StatusCode::Success);
  ASSERT_EQ(processes_.Offer(Process("a", kEnd)), StatusCode::Success);
  ASSERT_EQ(processes_.Offer(Process("b", kEnd)), StatusCode::Success);
  std::vector<std::shared_ptr<Event>> out;
  processes_.FlushDue(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Actions(out[0]), (TextList{"fork", "end"}));
  EXPECT_EQ(Actions(out[1]), TextList{"end"});
  EXPECT_EQ(processes_.PendingGroupCount(), 1u);
}

TEST_F(AggregatorTest, RefusedOffers) {
  auto noPid = Process("", kFork);
  auto emptyPid = Process("", kFork);
  emptyPid->SetUniquePid(std::string());
  auto noPort = Connection(kAttempted);
  noPort->ClearDestinationPort();
  auto noSource = Connection(kAttempted);
  noSource->ClearSourceAddress();
  auto emptyDirection = Connection(kAttempted);
  emptyDirection->SetNetworkDirection(std::string());
  auto file = std::shared_ptr<Event>(MakeFileEvent(false));

  struct Case {
    const char* name;
    std::shared_ptr<Event> event;
    StatusCode process;
    StatusCode network;
  } cases[] = {
      {"null", nullptr, StatusCode::InvalidParameter, StatusCode::InvalidParameter},
      {"already running", Process("p", kAlreadyRunning), StatusCode::TheMessageIsIgnored,
       StatusCode::TheMessageIsIgnored},
      {"no unique pid", noPid, StatusCode::UnexpectedFailure, StatusCode::TheMessageIsIgnored},
      {"empty unique pid", emptyPid, StatusCode::UnexpectedFailure, StatusCode::TheMessageIsIgnored},
      {"no destination port", noPort, StatusCode::TheMessageIsIgnored, StatusCode::UnexpectedFailure},
      {"no source address", noSource, StatusCode::TheMessageIsIgnored, StatusCode::UnexpectedFailure},
      {"empty direction", emptyDirection, StatusCode::TheMessageIsIgnored,
       StatusCode::UnexpectedFailure},
      {"file event", file, StatusCode::TheMessageIsIgnored, StatusCode::TheMessageIsIgnored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processes_.Offer(c.event), c.process);
    EXPECT_EQ(network_.Offer(c.event), c.network);
  }
  EXPECT_EQ(processes_.PendingGroupCount(), 0u);
  EXPECT_EQ(network_.PendingGroupCount(), 0u);
}

TEST_F(AggregatorTest, ProcessEventWithoutOpcodeIsTaken) {
  auto event = MakeProcessEvent(false);
  event->SetUniquePid(std::string("p"));
  EXPECT_EQ(processes_.Offer(event), StatusCode::Success);
}

TEST_F(AggregatorTest, ConnectionFolds) {
  struct Case {
    const char* name;
    std::vector<uint32_t> opcodes;
    std::vector<TextList> aggregates;
  } cases[] = {
      {"attempted then disconnect", {kAttempted, kAggregatorDisconnect},
       {{"connection_attempted", "disconnect_received"}}},
      {"accepted then disconnect", {kAccepted, kAggregatorDisconnect},
       {{"connection_accepted", "disconnect_received"}}},
      {"lone disconnect", {kAggregatorDisconnect}, {{"disconnect_received"}}},
      {"an open connection waits for its window", {kAttempted}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkEventAggregator aggregator;
    aggregator.Configure(true);
    for (uint32_t opcode : c.opcodes)
      ASSERT_EQ(aggregator.Offer(Connection(opcode)), StatusCode::Success);
    // Closed groups are due at once.
    std::vector<std::shared_ptr<Event>> out;
    aggregator.FlushDue(out);
    ASSERT_EQ(out.size(), c.aggregates.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(Actions(out[i]), c.aggregates[i]);
      EXPECT_EQ(out[i]->GetEventType(), EventType::Network);
    }
  }
}

TEST_F(AggregatorTest, DisconnectOfAnotherConnectionStaysApart) {
  auto other = Connection(kAggregatorDisconnect);
  other->SetDestinationPort(80);
  ASSERT_EQ(network_.Offer(Connection(kAttempted)), StatusCode::Success);
  ASSERT_EQ(network_.Offer(other), StatusCode::Success);
  EXPECT_EQ(Actions(network_.Flush()), TextList{"disconnect_received"});
  EXPECT_EQ(network_.Flush(), nullptr);
  EXPECT_EQ(network_.PendingGroupCount(), 1u);
}

TEST_F(AggregatorTest, ConnectionContinuationNeedsTheSameFields) {
  auto attempted = Connection(kAttempted);
  struct Case {
    const char* name;
    void (*change)(NetworkEvent&);
    bool folds;
  } cases[] = {
      {"same connection", [](NetworkEvent&) {}, true},
      {"other source port", [](NetworkEvent& e) { e.SetSourcePort(1); }, false},
      {"other destination", [](NetworkEvent& e) { e.SetDestinationAddress(std::string("x")); }, false},
      {"other direction", [](NetworkEvent& e) { e.SetNetworkDirection(std::string("ingress")); }, false},
      {"no opcode", [](NetworkEvent& e) { e.ClearOpcode(); }, false},
      {"no destination port", [](NetworkEvent& e) { e.ClearDestinationPort(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disconnect = Connection(kAggregatorDisconnect);
    c.change(*disconnect);
    EXPECT_EQ(network_.IsContinuation(attempted, disconnect), c.folds);
  }
  EXPECT_FALSE(network_.IsContinuation(Connection(kAggregatorDisconnect), Connection(kAggregatorDisconnect)));
  EXPECT_FALSE(network_.IsContinuation(nullptr, Connection(kAggregatorDisconnect)));
}

TEST_F(AggregatorTest, MergeRefusesAnotherClass) {
  LogCapture log({LogError});
  std::shared_ptr<Event> aggregate;
  processes_.Merge(aggregate, Connection(kAttempted));
  EXPECT_EQ(aggregate, nullptr);
  network_.Merge(aggregate, Process("p", kFork));
  EXPECT_EQ(aggregate, nullptr);
  EXPECT_EQ(log.Count("Unsupported event type being aggregated"), 2u);
}

TEST_F(AggregatorTest, GroupWithoutFreeStartTimeIsNotKept) {
  // The wall clock stands still, so every new group competes for the same tick.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(processes_.Offer(Process("p" + std::to_string(i), kFork)), StatusCode::Success) << i;
  EXPECT_EQ(processes_.Offer(Process("late", kFork)), StatusCode::UnexpectedFailure);
  EXPECT_EQ(processes_.PendingGroupCount(), 100u);
  // Existing groups still take events of their key.
  EXPECT_EQ(processes_.Offer(Process("p7", kExec)), StatusCode::Success);
  // The refused group left nothing behind that could catch its key's later events.
  EXPECT_EQ(processes_.Offer(Process("late", kExec)), StatusCode::UnexpectedFailure);

  clock_.Advance(CLOCK_REALTIME, 100 * 100);
  EXPECT_EQ(processes_.Offer(Process("late", kExec)), StatusCode::Success);
  clock_.Advance(CLOCK_MONOTONIC, 5 * kSecond);
  std::vector<std::shared_ptr<Event>> out;
  processes_.FlushDue(out);
  ASSERT_EQ(out.size(), 101u);
  EXPECT_EQ(Actions(out[7]), (TextList{"fork", "exec"}));
  EXPECT_EQ(Actions(out[100]), TextList{"exec"});
}

TEST_F(AggregatorTest, DisabledAggregatorTakesNothing) {
  ProcessEventAggregator aggregator;
  EXPECT_EQ(aggregator.GetState(), EventAggregator::State::Off);
  EXPECT_EQ(aggregator.Offer(Process("p", kFork)), StatusCode::FeatureIsDisabled);
  EXPECT_EQ(aggregator.Flush(), nullptr);
  aggregator.Configure(false);
  EXPECT_EQ(aggregator.GetState(), EventAggregator::State::Off);
}

TEST_F(AggregatorTest, SwitchingOffDrainsPendingGroupsWhateverTheirAge) {
  ASSERT_EQ(processes_.Offer(Process("a", kFork)), StatusCode::Success);
  ASSERT_EQ(processes_.Offer(Process("b", kFork)), StatusCode::Success);
  processes_.Configure(false);
  EXPECT_EQ(processes_.GetState(), EventAggregator::State::Draining);
  EXPECT_EQ(processes_.Offer(Process("c", kFork)), StatusCode::FeatureIsDisabled);
  EXPECT_NE(processes_.Flush(), nullptr);
  EXPECT_NE(processes_.Flush(), nullptr);
  EXPECT_EQ(processes_.Flush(), nullptr);
  EXPECT_EQ(processes_.GetState(), EventAggregator::State::Off);
  EXPECT_EQ(processes_.Offer(Process("c", kFork)), StatusCode::FeatureIsDisabled);

  processes_.Configure(true);
  EXPECT_EQ(processes_.Offer(Process("c", kFork)), StatusCode::Success);
}

TEST_F(AggregatorTest, ReenablingDuringADrainKeepsAggregationOn) {
  ASSERT_EQ(network_.Offer(Connection(kAttempted)), StatusCode::Success);
  network_.RequestDrain();
  EXPECT_EQ(Actions(network_.Flush()), TextList{"connection_attempted"});
  network_.Configure(true);
  EXPECT_EQ(network_.Flush(), nullptr);
  EXPECT_EQ(network_.GetState(), EventAggregator::State::On);
  EXPECT_EQ(network_.Offer(Connection(kAttempted)), StatusCode::Success);
}

// A configure that switches on while the drain's last flush runs must not be undone by it.
TEST_F(AggregatorTest, ConfigureRacingTheEndOfADrain) {
  ProcessEventAggregator aggregator;
  for (int round = 0; round < 2000; ++round) {
    aggregator.Configure(true);
    aggregator.Configure(false);
    std::atomic<bool> go{false};
    std::thread configure([&] {
      while (!go.load()) {
      }
      aggregator.Configure(true);
    });
    go.store(true);
    (void)aggregator.Flush();
    configure.join();
    ASSERT_EQ(aggregator.GetState(), EventAggregator::State::On) << round;
  }
}

TEST_F(AggregatorTest, FlushDueAndDrainAll) {
  ASSERT_EQ(processes_.Offer(Process("old", kFork)), StatusCode::Success);
  Advance(3 * kSecond);
  ASSERT_EQ(processes_.Offer(Process("young", kFork)), StatusCode::Success);
  Advance(2 * kSecond);

  std::vector<std::shared_ptr<Event>> out;
  processes_.FlushDue(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->GetUniquePid(), "old");

  out.clear();
  processes_.DrainAll(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->GetUniquePid(), "young");
  EXPECT_EQ(processes_.PendingGroupCount(), 0u);
  EXPECT_EQ(processes_.GetState(), EventAggregator::State::On);
}

TEST(AggregatorInstances, OnePerClassOffUntilConfigured) {
  EXPECT_EQ(&ProcessEventAggregator::Instance(), &ProcessEventAggregator::Instance());
  EXPECT_EQ(&NetworkEventAggregator::Instance(), &NetworkEventAggregator::Instance());
  EXPECT_EQ(ProcessEventAggregator::Instance().GetState(), EventAggregator::State::Off);
  EXPECT_EQ(NetworkEventAggregator::Instance().GetState(), EventAggregator::State::Off);
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Deduplicate.h"
#include "ProcessCache.h"
#include "support/CacheEntries.h"

namespace {

using EventDeduplication::Deduplicate;

constexpr uint32_t kConnect = 12;
constexpr uint32_t kDisconnect = 13;
constexpr uint32_t kAccept = 15;
constexpr uint32_t kConnect6 = 55;
constexpr uint32_t kDisconnect6 = 56;

struct Step {
  uint32_t opcode;
  uint32_t sourcePort;
  uint32_t destinationPort;
  const char* direction;
  uint64_t sourceBytes;  // 0: unassigned
  bool duplicate;
};

struct Sequence {
  const char* name;
  uint64_t threshold;
  std::vector<Step> steps;
};

class Dedup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cache_.Insert(MakeEntry(10, "entity-10")), StatusCode::Success); }

  static std::shared_ptr<NetworkEvent> Make(const Step& step, int32_t pid = 10) {
    auto event = MakeNetworkEvent(true);
    event->SetPid(pid);
    event->SetOpcode(step.opcode);
    event->SetSourceIpAddress(std::string("10.0.0.1"));
    event->SetDestinationIpAddress(std::string("10.0.0.5"));
    event->SetSourcePort(step.sourcePort);
    event->SetDestinationPort(step.destinationPort);
    event->SetNetworkDirection(std::string(step.direction));
    if (step.sourceBytes != 0) event->SetSourceBytes(step.sourceBytes);
    return event;
  }

  ProcessCache cache_;
};

TEST_F(Dedup, Sequences) {
  const Sequence sequences[] = {
      {"a second source port repeats the first connection", 1048576,
       {{kConnect, 40001, 443, "egress", 0, false}, {kConnect, 40002, 443, "egress", 0, true}}},
      {"the same source port again is the same connection", 1048576,
       {{kConnect, 40001, 443, "egress", 0, false}, {kConnect, 40001, 443, "egress", 0, false}}},
      {"a large transfer is never a duplicate", 1048576,
       {{kConnect, 40001, 443, "egress", 0, false},
        {kConnect, 40002, 443, "egress", 2000000, false},
        {kConnect, 40003, 443, "egress", 1048576, true}}},
      {"threshold 0: bytes never save a candidate", 0,
       {{kConnect, 40001, 443, "egress", 0, false},
        {kConnect, 40002, 443, "egress", 2000000, true}}},
      {"a closed connection makes every later one a duplicate", 1048576,
       {{kConnect, 40001, 443, "egress", 0, false},
        {kDisconnect, 40001, 443, "egress", 0, false},
        {kConnect, 40003, 443, "egress", 0, true},
        {kDisconnect, 40003, 443, "egress", 0, true}}},
      {"a disconnect never seen connected", 1048576,
       {{kDisconnect, 40001, 443, "egress", 0, true}}},
      {"a disconnect of another source port", 1048576,
       {{kConnect, 40001, 443, "egress", 0, false},
        {kDisconnect, 40002, 443, "egress", 0, true}}},
      {"ports and directions make different keys", 1048576,
       {{kConnect, 40001, 443, "egress", 0, false},
        {kConnect, 40002, 80, "egress", 0, false},
        {kAccept, 40003, 443, "ingress", 0, false}}},
      {"IPv6 opcodes", 1048576,
       {{kConnect6, 40001, 443, "egress", 0, false},
        {kDisconnect6, 40001, 443, "egress", 0, false},
        {kConnect6, 40002, 443, "egress", 0, true}}},
  };
  uint32_t pid = 10;
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    // Each sequence in a process of its own.
    ++pid;
    ASSERT_EQ(cache_.Insert(MakeEntry(pid, "entity-" + std::to_string(pid))), StatusCode::Success);
    for (size_t i = 0; i < sequence.steps.size(); ++i) {
      SCOPED_TRACE(i);
      bool duplicate = true;
      ASSERT_EQ(Deduplicate(cache_, Make(sequence.steps[i], static_cast<int32_t>(pid)),
                            sequence.threshold, duplicate),
                StatusCode::Success);
      EXPECT_EQ(duplicate, sequence.steps[i].duplicate);
    }
  }
}

TEST_F(Dedup, EventsThatCannotBeJudged) {
  const Step connect{kConnect, 40001, 443, "egress", 0, false};
  struct Case {
    const char* name;
    std::shared_ptr<NetworkEvent> event;
    StatusCode expected;
  };
  auto without = [&](void (NetworkEvent::*clear)()) {
    auto event = Make(connect);
    ((*event).*clear)();
    return event;
  };
  const Case cases[] = {
      {"no pid", without(&NetworkEvent::ClearPid), StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore},
      {"process not cached", Make(connect, 999), StatusCode::NotFound},
      {"no opcode", without(&NetworkEvent::ClearOpcode), StatusCode::UnexpectedFailure},
      {"no source port", without(&NetworkEvent::ClearSourcePort),
       StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore},
      {"no destination address", without(&NetworkEvent::ClearDestinationIpAddress),
       StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool duplicate = true;
    EXPECT_EQ(Deduplicate(cache_, c.event, 1048576, duplicate), c.expected);
    EXPECT_FALSE(duplicate);
  }
}

TEST_F(Dedup, RetiredProcessesKeepTheirConnections) {
  const Step first{kConnect, 40001, 443, "egress", 0, false};
  const Step second{kConnect, 40002, 443, "egress", 0, true};
  bool duplicate = false;
  ASSERT_EQ(Deduplicate(cache_, Make(first), 1048576, duplicate), StatusCode::Success);
  std::shared_ptr<ProcessCacheEntry> entry;
  {
    WriteLocked locked(cache_.Lock());
    ASSERT_EQ(cache_.FindByPid(10, entry, false), StatusCode::Success);
    ASSERT_EQ(cache_.Terminate(10, entry), StatusCode::Success);
  }
  ASSERT_EQ(Deduplicate(cache_, Make(second), 1048576, duplicate), StatusCode::Success);
  EXPECT_TRUE(duplicate);
}

TEST_F(Dedup, SwitchingOffForgetsTheConnectionsOfLiveProcesses) {
  bool duplicate = false;
  ASSERT_EQ(Deduplicate(cache_, Make({kConnect, 40001, 443, "egress", 0, false}), 1048576, duplicate),
            StatusCode::Success);
  EventDeduplication::DropConnectionCaches(cache_);
  ASSERT_EQ(Deduplicate(cache_, Make({kConnect, 40002, 443, "egress", 0, false}), 1048576, duplicate),
            StatusCode::Success);
  EXPECT_FALSE(duplicate) << "the first connection was forgotten";
}

TEST_F(Dedup, TheLeastRecentlyUsedKeyIsForgottenFirst) {
  bool duplicate = false;
  for (uint32_t port = 1; port <= EventDeduplication::kConnectionCacheCapacity + 1; ++port) {
    ASSERT_EQ(Deduplicate(cache_, Make({kConnect, 40001, port, "egress", 0, false}), 0, duplicate),
              StatusCode::Success);
  }
  ASSERT_EQ(Deduplicate(cache_, Make({kConnect, 40002, 1, "egress", 0, false}), 0, duplicate),
            StatusCode::Success);
  EXPECT_FALSE(duplicate) << "port 1 was evicted by the 1001st key";
  ASSERT_EQ(Deduplicate(cache_, Make({kConnect, 40002, 1001, "egress", 0, false}), 0, duplicate),
            StatusCode::Success);
  EXPECT_TRUE(duplicate);
}

}  // namespace

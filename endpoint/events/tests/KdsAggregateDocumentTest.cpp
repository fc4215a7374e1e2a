#include <gtest/gtest.h>

#include "EventUpdater.h"
#include "KdsDocumentFixtures.h"
#include "ProcessEventAggregator.h"
#include "support/FakeClock.h"

namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kTick = 10'000'000;  // one second in event ticks

class KdsAggregate : public KdsDocumentTest {
 protected:
  std::shared_ptr<ProcessEvent> Step(uint32_t opcode, uint64_t ticks, const char* id) {
    auto e = MakeProcessEvent(false);
    e->SetOpcode(opcode);
    e->SetTimestamp(ticks);
    e->SetEventCreated(ticks);
    e->SetId(std::string(id));
    e->SetPid(42);
    e->SetUniquePid(std::string("uniq-42"));
    e->SetUniqueParentPid(std::string("uniq-1"));
    EventUpdater::UpdateProcessEvent(e.get());
    return e;
  }
  FakeClock clock_;
};

// A short-lived process ships as one document naming the three steps.
TEST_F(KdsAggregate, ForkExecAndEndShipAsOneDocument) {
  clock_.Set(CLOCK_REALTIME, 1'735'526'400 * kSecond);
  clock_.Set(CLOCK_MONOTONIC, 1000 * kSecond);
  ProcessEventAggregator aggregator;
  aggregator.Configure(true);

  auto fork = Step(9, kTicks, "id-fork");
  fork->SetProcessPath(FileSystemPath("/usr/bin/bash"));
  auto exec = Step(5, kTicks + kTick, "id-exec");
  exec->SetProcessPath(FileSystemPath("/usr/bin/ls"));
  exec->SetArgs(TextList{"ls", "-l"});
  auto end = Step(2, kTicks + 2 * kTick, "id-end");
  end->SetExitCode(0);

  for (const auto& e : {fork, exec, end}) ASSERT_EQ(aggregator.Offer(e), StatusCode::Success);
  auto folded = aggregator.Flush();
  ASSERT_NE(folded, nullptr);
  EXPECT_EQ(aggregator.Flush(), nullptr);
  EXPECT_EQ(Render(*folded, 0, 0), Golden("process-fork-exec-end"));
}

}  // namespace

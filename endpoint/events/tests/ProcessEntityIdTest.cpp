#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "AgentGlobals.h"
#include "EnrichmentCommon.h"
#include "KDSUtilities.h"

namespace {

// Half a second into the second: the cut to the clock tick stays within it.
constexpr uint64_t kSecond = 10000000;
constexpr uint64_t kStart = EnrichmentCommon::kTicksTo1970 + 1700000000 * kSecond + kSecond / 2;

std::string Reference(int32_t pid, uint64_t ticks) {
  return KDSUtilities::MakeEntityId(
      pid, static_cast<int64_t>((ticks - EnrichmentCommon::kTicksTo1970) / kSecond), 0);
}

// The kept digest state of the agent id must give the ids of the one-shot hash, also after the
// agent id changes and for ids longer than a digest block.
TEST(ProcessEntityId, SameAsTheOneShotIdAcrossAgentIds) {
  AgentGlobals& globals = AgentGlobals::Instance();
  const std::string saved = globals.AgentId.Get();
  const std::string agents[] = {"entity-agent", "", "another-agent",
                                std::string(150, 'a'), "entity-agent"};
  const struct {
    int32_t pid;
    uint64_t ticks;
  } processes[] = {{1, kStart}, {4242, kStart}, {4242, kStart + kSecond},
                   {2147483647, kStart + 86400 * kSecond}, {-1, kStart}};
  for (const std::string& agent : agents) {
    globals.AgentId.Set(agent);
    for (const auto& p : processes) {
      const std::string id = EnrichmentCommon::MakeProcessEntityId(p.pid, p.ticks);
      EXPECT_EQ(id.size(), 22u);
      EXPECT_EQ(id, Reference(p.pid, p.ticks)) << agent.size() << " " << p.pid << " " << p.ticks;
    }
  }
  // Each thread keeps its own state; a thread that starts after a change sees the new id.
  globals.AgentId.Set(std::string("entity-agent"));
  std::string fromThread;
  std::thread([&] { fromThread = EnrichmentCommon::MakeProcessEntityId(4242, kStart); }).join();
  EXPECT_EQ(fromThread, Reference(4242, kStart));
  EXPECT_NE(EnrichmentCommon::MakeProcessEntityId(4242, kStart),
            EnrichmentCommon::MakeProcessEntityId(4243, kStart));
  globals.AgentId.Set(saved);
}

}  // namespace

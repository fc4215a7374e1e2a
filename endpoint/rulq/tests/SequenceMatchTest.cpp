#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Environment.h"
#include "Event.h"
#include "EventSchema.h"
#include "support/LogCapture.h"
#include "support/Schema.h"

namespace {

using namespace RulqLib;

using RulqTest::Schema;

constexpr uint64_t kT0 = 133800000000000000ull;
constexpr uint64_t kSecond = 10'000'000ull;

std::shared_ptr<const EventRecord> Record(const Event& event) {
  std::shared_ptr<EventRecord> record;
  EXPECT_EQ(event.BuildEventRecord(record, false), StatusCode::Success);
  return record;
}

// A process event; name "" leaves the name unset.
std::shared_ptr<const EventRecord> Proc(const std::string& name, uint64_t pid, uint64_t time = kT0,
                                        uint32_t opcode = 5, uint64_t parent = 0) {
  auto event = MakeProcessEvent(false);
  if (!name.empty()) event->SetProcessName(name);
  if (pid != 0) event->SetPid(pid);
  if (parent != 0) event->SetParentPid(parent);
  event->SetOpcode(opcode);
  event->SetTimestamp(time);
  return Record(*event);
}

std::shared_ptr<const EventRecord> File(const std::string& path, uint64_t pid, uint64_t time = kT0) {
  auto event = MakeFileEvent(false);
  event->SetFilePath(FileSystemPath(path));
  event->SetPid(pid);
  event->SetTimestamp(time);
  return Record(*event);
}

// One event of a script and the match it must produce: for each event of the match, the
// script step that supplied it and its term index. Empty: no match.
struct Step {
  std::shared_ptr<const EventRecord> event;
  std::vector<std::pair<size_t, uint64_t>> match;
};

struct Script {
  const char* name;
  const char* rule;
  std::vector<Step> steps;
};

void RunScript(const Script& script) {
  SCOPED_TRACE(script.name);
  Environment environment(Schema());
  ASSERT_EQ(environment.AddRule(script.rule, "seq"), StatusCode::Success) << script.rule;
  std::vector<QueryMatch> matches;
  for (size_t s = 0; s < script.steps.size(); ++s) {
    environment.IngestEvent(script.steps[s].event, matches);
    const auto& expected = script.steps[s].match;
    if (expected.empty()) {
      EXPECT_TRUE(matches.empty()) << "step " << s;
      continue;
    }
    ASSERT_EQ(matches.size(), 1u) << "step " << s;
    EXPECT_EQ(matches[0].ruleId, "seq");
    ASSERT_EQ(matches[0].events.size(), expected.size()) << "step " << s;
    for (size_t e = 0; e < expected.size(); ++e) {
      EXPECT_EQ(matches[0].events[e].event, script.steps[expected[e].first].event)
          << "step " << s << " event " << e;
      EXPECT_EQ(matches[0].events[e].termIndex, expected[e].second) << "step " << s << " event " << e;
    }
  }
  // Every completed or cut match gave its events back.
  environment.IngestEvent(File("/none", 99999), matches);
}

TEST(SequenceMatch, Scripts) {
  const char* ab = "sequence [process where process.name == \"a\"] [file where file.path == \"/b\"]";
  const std::vector<Script> scripts = {
      {"a newer first event renews the partial match", ab,
       {{Proc("a", 1), {}}, {Proc("a", 2), {}}, {File("/b", 3), {{1, 0}, {2, 1}}},
        {File("/b", 3), {}}}},
      {"an event of both terms without a partial match only starts one",
       "sequence [process where process.pid > 0] [process where process.name == \"x\"]",
       {{Proc("x", 1), {}}, {Proc("x", 2), {{0, 0}, {1, 1}}}, {Proc("y", 3), {}},
        {Proc("x", 4), {{2, 0}, {3, 1}}}}},
      {"maxspan: equal to the deadline survives, one tick later expires",
       "sequence with maxspan=10s [process where process.name == \"a\"] [file where true]",
       {{Proc("a", 1, kT0), {}}, {File("/b", 1, kT0 + 10 * kSecond), {{0, 0}, {1, 1}}},
        {Proc("a", 1, kT0), {}}, {File("/b", 1, kT0 + 10 * kSecond + 1), {}}}},
      {"by keys join only equal values",
       "sequence by process.pid [process where process.name == \"a\"] [file where true]",
       {{Proc("a", 1), {}}, {Proc("a", 2), {}}, {File("/b", 1), {{0, 0}, {2, 1}}},
        {File("/b", 1), {}}, {File("/b", 2), {{1, 0}, {4, 1}}}}},
      {"until cuts its key at every stage and nothing else",
       "sequence by process.pid [process where process.name == \"a\"] "
       "[process where process.name == \"b\"] [file where true] "
       "until [process where process.name == \"stop\"]",
       {{Proc("a", 1), {}}, {Proc("a", 2), {}}, {Proc("b", 2), {}}, {Proc("stop", 1), {}},
        {Proc("stop", 2), {}}, {Proc("b", 1), {}}, {File("/x", 1), {}}, {File("/x", 2), {}},
        {Proc("a", 3), {}}, {Proc("stop", 4), {}}, {Proc("b", 3), {}},
        {File("/x", 3), {{8, 0}, {10, 1}, {11, 2}}}}},
      {"an until event that also starts a sequence starts it after the cut",
       "sequence by process.pid [process where true] [file where true] "
       "until [process where process.name == \"stop\"]",
       {{Proc("a", 1), {}}, {Proc("stop", 1), {}}, {File("/x", 1), {{1, 0}, {2, 1}}}}},
      {"runs=3 needs three distinct events",
       "sequence [process where process.name == \"a\"] with runs=3 [file where true]",
       {{Proc("a", 1), {}}, {Proc("a", 2), {}}, {File("/x", 1), {}}, {Proc("a", 3), {}},
        {Proc("a", 4), {}}, {File("/x", 1), {{1, 0}, {3, 0}, {4, 0}, {5, 3}}}}},
      {"a key missing in both events joins them",
       "sequence by process.parent.name [process where process.name == \"a\"] "
       "[process where process.name == \"b\"]",
       {{Proc("a", 1), {}}, {Proc("b", 2), {{0, 0}, {1, 1}}}}},
      {"an alias after a term without one reads its own term's event",
       "sequence [process where true] [process where true] as second "
       "[file where second.process.name == \"two\"]",
       {{Proc("one", 1), {}}, {Proc("two", 2), {}}, {File("/x", 3), {{0, 0}, {1, 1}, {2, 2}}}}},
      {"an alias written twice resolves to the first",
       "sequence [process where process.name == \"x\"] as a [process where process.name == \"y\"] "
       "as a [file where a.process.name == \"x\"]",
       {{Proc("x", 1), {}}, {Proc("y", 2), {}}, {File("/x", 3), {{0, 0}, {1, 1}, {2, 2}}}}},
  };
  for (const Script& script : scripts) RunScript(script);
}

TEST(SequenceMatch, CompletedAndCutMatchesReleaseTheirEvents) {
  Environment environment(Schema());
  ASSERT_EQ(environment.AddRule("sequence by process.pid [process where true] [file where true] "
                                "until [process where process.name == \"stop\"]",
                                "seq"),
            StatusCode::Success);
  const uint64_t baseline = environment.RootTracker().bytes;
  std::vector<QueryMatch> matches;
  auto first = Proc("a", 1);
  environment.IngestEvent(first, matches);
  EXPECT_GT(environment.RootTracker().bytes, baseline + sizeof(EventRecord));
  EXPECT_EQ(first.use_count(), 2);
  environment.IngestEvent(File("/x", 1), matches);
  ASSERT_EQ(matches.size(), 1u);
  matches.clear();
  EXPECT_EQ(first.use_count(), 1);
  environment.IngestEvent(Proc("b", 2), matches);
  environment.IngestEvent(Proc("stop", 2), matches);
  // The stop event started a partial match of its own; cut that too, with a file to pid 3.
  environment.IngestEvent(Proc("stop", 3), matches);
  EXPECT_EQ(environment.RootTracker().retainedEvents.size(), 2u);
}

// A flood of first-term events with distinct keys and no window: the root total stays within
// the bound after every call, and the oldest partial matches go first.
TEST(SequenceMatch, FloodStaysWithinTheMemoryBound) {
  Environment environment(Schema());
  ASSERT_EQ(environment.AddRule("sequence by process.pid [process where true] [file where true]",
                                "seq"),
            StatusCode::Success);
  LogCapture log({LogDebug});
  std::vector<QueryMatch> matches;
  const uint64_t bound = Environment::kMemoryTarget + Environment::kMemorySlack;
  uint64_t largestEvent = 0;
  uint64_t pid = 1;
  for (; log.Count("Memory usage shrunk from") < 2; ++pid) {
    auto event = Proc("p" + std::to_string(pid), pid);
    environment.IngestEvent(event, matches);
    largestEvent = std::max(largestEvent, sizeof(EventRecord) + event->cachedTreeBytes);
    ASSERT_LE(environment.RootTracker().bytes, bound + largestEvent) << pid;
    ASSERT_LT(pid, 1'000'000u) << "never pruned";
  }
  EXPECT_LT(environment.RootTracker().bytes, Environment::kMemoryTarget);
  EXPECT_GT(pid, 1'000u);
  const uint64_t last = pid - 1;
  environment.IngestEvent(File("/x", 1), matches);
  EXPECT_TRUE(matches.empty()) << "the oldest partial match survived";
  environment.IngestEvent(File("/x", last), matches);
  EXPECT_EQ(matches.size(), 1u) << "the newest partial match was pruned";
}

}  // namespace

namespace {

// Process sets are charged but never pruned: once a round cannot reach the target, the next
// waits for the slack to fill again.
TEST(SequenceMatch, StateThatCannotBePrunedDoesNotPruneOnEveryEvent) {
  constexpr uint64_t kTarget = 16 << 10;
  constexpr uint64_t kSlack = 8 << 10;
  Environment environment(Schema(), true, kTarget, kSlack);
  ASSERT_EQ(environment.AddRule("process where descendant of [process where true]", "tree"),
            StatusCode::Success);
  std::vector<QueryMatch> matches;
  // About 48 bytes an event: some 27 rounds' worth of growth.
  const uint64_t events = 5'000;
  for (uint64_t pid = 1; pid <= events; ++pid)
    environment.IngestEvent(Proc("p", pid, kT0, 1, pid - 1), matches);
  const uint64_t total = environment.RootTracker().bytes;
  EXPECT_GT(total, kTarget + kSlack) << "the process sets did not grow";
  // One round per slack of growth, not one per event.
  EXPECT_GT(environment.PruneRounds(), 0u);
  EXPECT_LT(environment.PruneRounds(), total / kSlack + 2);
}

}  // namespace

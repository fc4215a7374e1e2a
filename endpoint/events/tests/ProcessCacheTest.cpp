#include "ProcessCache.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "PlatformTime.h"
#include "Value.h"
#include "support/CacheEntries.h"
#include "support/FakeClock.h"

namespace {

struct Step {
  enum Op { Insert, Terminate } op;
  uint32_t pid;
  const char* entityId;
};

struct TableCase {
  const char* name;
  uint64_t liveCapacity;
  uint64_t retiredCapacity;
  std::vector<Step> steps;
  CacheTables expected;
};

void Apply(ProcessCache& cache, const Step& step) {
  if (step.op == Step::Insert) {
    ASSERT_EQ(cache.Insert(MakeEntry(step.pid, step.entityId)), StatusCode::Success);
    return;
  }
  WriteLocked locked(cache.Lock());
  std::shared_ptr<ProcessCacheEntry> entry;
  ASSERT_EQ(cache.FindByPid(step.pid, entry, false), StatusCode::Success);
  ASSERT_EQ(cache.Terminate(step.pid, entry), StatusCode::Success);
}

TEST(ProcessCacheTables, ScriptedStepsLeaveTheExpectedTables) {
  const Step::Op I = Step::Insert, T = Step::Terminate;
  const std::vector<TableCase> cases = {
      {"a new pid is live", 10, 10, {{I, 1, "a"}, {I, 2, "b"}}, {{{1, "a"}, {2, "b"}}, {}, {"a", "b"}}},
      {"pid reuse retires the old entity", 10, 10, {{I, 1, "a"}, {I, 1, "b"}},
       {{{1, "b"}}, {{1, "a"}}, {"a", "b"}}},
      {"an exec keeping the entity id replaces without retiring", 10, 10,
       {{I, 1, "a"}, {I, 1, "a"}}, {{{1, "a"}}, {}, {"a"}}},
      {"termination retires and keeps the node", 10, 10, {{I, 1, "a"}, {T, 1, "a"}},
       {{}, {{1, "a"}}, {"a"}}},
      {"a second retirement under the pid drops the older entity's node", 10, 10,
       {{I, 1, "a"}, {I, 1, "b"}, {T, 1, "b"}}, {{}, {{1, "b"}}, {"b"}}},
      {"the same entity retired again keeps its node", 10, 10,
       {{I, 1, "a"}, {T, 1, "a"}, {I, 1, "a"}, {T, 1, "a"}}, {{}, {{1, "a"}}, {"a"}}},
      {"eviction from the live table retires", 2, 10, {{I, 1, "a"}, {I, 2, "b"}, {I, 3, "c"}},
       {{{2, "b"}, {3, "c"}}, {{1, "a"}}, {"a", "b", "c"}}},
      {"eviction from the retired table unlinks the node", 2, 1,
       {{I, 1, "a"}, {I, 2, "b"}, {I, 3, "c"}, {I, 4, "d"}},
       {{{3, "c"}, {4, "d"}}, {{2, "b"}}, {"b", "c", "d"}}},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessCache cache(c.liveCapacity, c.retiredCapacity);
    for (const Step& step : c.steps) {
      Apply(cache, step);
      if (testing::Test::HasFatalFailure()) return;
    }
    const CacheTables tables = TablesOf(cache);
    EXPECT_TRUE(tables == c.expected) << Describe(tables) << "\nexpected " << Describe(c.expected);
  }
}

TEST(ProcessCacheTables, LookupsAnswerWithTheNewestEntity) {
  ProcessCache cache;
  auto old = MakeEntry(7, "old");
  auto reused = MakeEntry(7, "new");
  ASSERT_EQ(cache.Insert(old), StatusCode::Success);
  ASSERT_EQ(cache.Insert(reused), StatusCode::Success);
  ReadLocked locked(cache.Lock());
  for (bool includeRetired : {false, true}) {
    std::shared_ptr<ProcessCacheEntry> out;
    ASSERT_EQ(cache.FindByPid(7, out, includeRetired), StatusCode::Success);
    EXPECT_EQ(out, reused);
  }
  auto kept = MakeEntry(1, "mine");
  std::shared_ptr<ProcessCacheEntry> out = kept;
  EXPECT_EQ(cache.FindByPid(8, out, true), StatusCode::RequestedProcessWasNotFound);
  EXPECT_EQ(out, kept) << "a miss leaves the handle alone";
}

TEST(ProcessCacheTables, InsertRefusesEntriesWithoutIdentity) {
  ProcessCache cache;
  EXPECT_EQ(cache.Insert(nullptr), StatusCode::InvalidParameter);
  auto noEntity = std::make_shared<ProcessCacheEntry>();
  noEntity->SetPid(3);
  EXPECT_EQ(cache.Insert(noEntity), StatusCode::InvalidState);
  noEntity->SetUniquePid("");
  EXPECT_EQ(cache.Insert(noEntity), StatusCode::InvalidState);
  auto noPid = std::make_shared<ProcessCacheEntry>();
  noPid->SetUniquePid("x");
  EXPECT_EQ(cache.Insert(noPid), StatusCode::InvalidState);
  EXPECT_TRUE(TablesOf(cache) == CacheTables{});
  WriteLocked locked(cache.Lock());
  EXPECT_EQ(cache.Terminate(3, noEntity), StatusCode::NotFound);
}

// At 30 s exactly the retired entry stops answering, and nothing had to prune it.
TEST(ProcessCacheTables, ARetiredEntryAnswersForItsLifetimeOnly) {
  FakeClock clock;
  clock.Set(CLOCK_MONOTONIC, 1000ull * 1000000000ull);
  ProcessCache cache;
  auto entry = MakeEntry(5, "e5");
  ASSERT_EQ(cache.Insert(entry), StatusCode::Success);
  Apply(cache, {Step::Terminate, 5, "e5"});
  EXPECT_EQ(entry->retired_expiry_ms.load(), 1000u * 1000u + 30000u);
  const auto find = [&cache](bool includeRetired) {
    ReadLocked locked(cache.Lock());
    std::shared_ptr<ProcessCacheEntry> out;
    return cache.FindByPid(5, out, includeRetired) == StatusCode::Success ? out : nullptr;
  };
  EXPECT_FALSE(find(false));
  clock.Advance(CLOCK_MONOTONIC, 29999ull * 1000000ull);
  EXPECT_EQ(find(true), entry);
  clock.Advance(CLOCK_MONOTONIC, 1000000ull);
  EXPECT_FALSE(find(true));
  EXPECT_TRUE(cache.RetiredEntries().Contains(5));

  cache.RefreshRetiredExpiry();
  EXPECT_EQ(find(true), entry) << "the expiry was renewed";
}

struct HookLog {
  std::vector<std::string> calls;
};

void CreationA(const std::shared_ptr<ProcessCacheEntry>& entry, const std::set<std::string>& ids,
               void* user, bool&) {
  std::string text = "A " + entry->GetUniquePid() + " [";
  for (const auto& id : ids) text += id + ";";
  static_cast<HookLog*>(user)->calls.push_back(text + "]");
}
void CreationB(const std::shared_ptr<ProcessCacheEntry>& entry, const std::set<std::string>&,
               void* user, bool& result) {
  result = true;
  static_cast<HookLog*>(user)->calls.push_back("B " + entry->GetUniquePid());
}
void RecordTermination(std::shared_ptr<ProcessCacheEntry> entry, void* user) {
  static_cast<HookLog*>(user)->calls.push_back("end " + entry->GetUniquePid());
}

TEST(ProcessCacheHooks, RunInNameOrderWithThePidsEntitiesUntilUnregistered) {
  ProcessCache cache;
  HookLog log;
  ASSERT_EQ(cache.RegisterCreationHook("zz", &CreationB, &log), StatusCode::Success);
  ASSERT_EQ(cache.RegisterCreationHook("aa", &CreationA, &log), StatusCode::Success);
  ASSERT_EQ(cache.RegisterTerminationHook("t", &RecordTermination, &log), StatusCode::Success);
  EXPECT_EQ(cache.RegisterCreationHook("aa", &CreationB, &log), StatusCode::AlreadyExists);
  EXPECT_EQ(cache.RegisterCreationHook("nil", nullptr, &log), StatusCode::InvalidParameter);
  EXPECT_EQ(cache.RegisterTerminationHook("nil", nullptr, &log), StatusCode::InvalidParameter);

  ASSERT_EQ(cache.Insert(MakeEntry(4, "p4-1")), StatusCode::Success);
  ASSERT_EQ(cache.Insert(MakeEntry(4, "p4-2")), StatusCode::Success);
  Apply(cache, {Step::Terminate, 4, "p4-2"});
  EXPECT_EQ(log.calls, (std::vector<std::string>{"A p4-1 [p4-1;]", "B p4-1", "A p4-2 [p4-1;p4-2;]",
                                                 "B p4-2", "end p4-2"}))
      << "a replaced entity is retired, not terminated";

  EXPECT_EQ(cache.UnregisterCreationHook("aa"), StatusCode::Success);
  EXPECT_EQ(cache.UnregisterCreationHook("aa"), StatusCode::NotFound);
  EXPECT_EQ(cache.UnregisterTerminationHook("t"), StatusCode::Success);
  EXPECT_EQ(cache.UnregisterTerminationHook("t"), StatusCode::NotFound);
  log.calls.clear();
  ASSERT_EQ(cache.Insert(MakeEntry(5, "p5")), StatusCode::Success);
  Apply(cache, {Step::Terminate, 5, "p5"});
  EXPECT_EQ(log.calls, (std::vector<std::string>{"B p5"}));
}

TEST(ProcessCacheLookups, ParentSnapshotsAndEntityIds) {
  ProcessCache cache;
  ASSERT_EQ(cache.Insert(MakeEntry(1, "init")), StatusCode::Success);
  ASSERT_EQ(cache.Insert(MakeEntry(2, "two", "init")), StatusCode::Success);
  ASSERT_EQ(cache.Insert(MakeEntry(3, "three", "init")), StatusCode::Success);
  Apply(cache, {Step::Terminate, 2, "two"});

  const int64_t counted = cache.LiveEntries().Hits() + cache.LiveEntries().Misses();
  ProcessEvent child(true);
  EXPECT_FALSE(cache.ContainsParentOf(child)) << "no parent pid";
  child.SetParentPid(1);
  EXPECT_TRUE(cache.ContainsParentOf(child));
  child.SetParentPid(2);
  EXPECT_FALSE(cache.ContainsParentOf(child)) << "retired parents do not count";
  EXPECT_EQ(cache.LiveEntries().Hits() + cache.LiveEntries().Misses(), counted);

  for (bool includeRetired : {false, true}) {
    std::vector<std::shared_ptr<ProcessCacheEntry>> entries;
    ASSERT_EQ(cache.SnapshotEntries(entries, includeRetired), StatusCode::Success);
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry->GetUniquePid());
    const std::vector<std::string> expected =
        includeRetired ? std::vector<std::string>{"three", "init", "two"}
                       : std::vector<std::string>{"three", "init"};
    EXPECT_EQ(ids, expected);
  }

  uint32_t pid = 0;
  ASSERT_EQ(cache.GetPidByEntityId("two", pid), StatusCode::Success);
  EXPECT_EQ(pid, 2u);
  EXPECT_EQ(cache.GetPidByEntityId("none", pid), StatusCode::NotFound);
}

TEST(ProcessCacheLookups, IsDescendantOfTellsAWrongEntityFromANonDescendant) {
  ProcessCache cache;
  auto entry = MakeEntry(10, "e10");
  entry->SetDescendentOfInherited({"f1", "f2"});
  ASSERT_EQ(cache.Insert(entry), StatusCode::Success);
  ASSERT_EQ(cache.Insert(MakeEntry(11, "e11")), StatusCode::Success);
  struct Case {
    uint32_t pid;
    const char* entityId;
    std::vector<std::string> filters;
    StatusCode status;
    bool result;
  };
  for (const Case& c : {Case{10, "e10", {"f0", "f2"}, StatusCode::Success, true},
                        Case{10, "e10", {"f3", "f"}, StatusCode::Success, false},
                        Case{10, "e10", {}, StatusCode::Success, false},
                        Case{10, "other", {"f1"}, StatusCode::NotFound, false},
                        Case{11, "e11", {"f1"}, StatusCode::Success, false},
                        Case{12, "e12", {"f1"}, StatusCode::RequestedProcessWasNotFound, false}}) {
    SCOPED_TRACE(std::to_string(c.pid) + " " + c.entityId);
    bool result = !c.result;
    EXPECT_EQ(cache.IsDescendantOf(c.pid, c.entityId, c.filters, result), c.status);
    EXPECT_EQ(result, c.result);
  }
}

struct AlertCase {
  const char* name;
  const char* section;
  bool withAncestry;
  bool ready;
  const char* expected;
};

TEST(ProcessCacheLookups, FillAlertProcessCompletesTheSection) {
  ProcessCache cache;
  auto live = MakeEntry(20, "e20");
  live->SetProcessAncestry({"e1", "e0"});
  ASSERT_EQ(cache.Insert(live), StatusCode::Success);
  ASSERT_EQ(cache.Insert(MakeEntry(21, "e21")), StatusCode::Success);
  // Pid 30 is known only to the tree: its entries were freed.
  ASSERT_EQ(cache.Tree().Insert("p30-b", MakeEntry(30, "p30-b")), StatusCode::Success);
  ASSERT_EQ(cache.Tree().Insert("p30-a", MakeEntry(30, "p30-a")), StatusCode::Success);

  const std::vector<AlertCase> cases = {
      {"complete already, cache not read", R"({"pid":99,"entity_id":"x","Ext":{"ancestry":["y"]}})",
       true, true, R"({"Ext":{"ancestry":["y"]},"entity_id":"x","pid":99})"},
      {"live entry gives both", R"({"pid":20})", true, true,
       R"({"Ext":{"ancestry":["e1","e0"]},"entity_id":"e20","pid":20})"},
      {"an empty ancestry is filled", R"({"pid":20,"entity_id":"x","Ext":{"ancestry":[]}})", true,
       true, R"({"Ext":{"ancestry":["e1","e0"]},"entity_id":"x","pid":20})"},
      {"an entry without ancestry is not ready", R"({"pid":21})", true, false,
       R"({"Ext":{"ancestry":[]},"entity_id":"e21","pid":21})"},
      {"parent section needs only the entity id", R"({"pid":21})", false, true,
       R"({"entity_id":"e21","pid":21})"},
      {"the tree gives the smallest id", R"({"pid":30})", false, true,
       R"({"entity_id":"p30-a","pid":30})"},
      {"the tree has no ancestry", R"({"pid":30})", true, false,
       R"({"Ext":{"ancestry":[]},"entity_id":"p30-a","pid":30})"},
      {"an existing ancestry is kept as it is", R"({"pid":20,"Ext":{"ancestry":["z"]}})", true,
       true, R"({"Ext":{"ancestry":["z"]},"entity_id":"e20","pid":20})"},
      {"unknown pid", R"({"pid":40})", false, false, R"({"pid":40})"},
      {"no pid", R"({"name":"x"})", false, false, R"({"name":"x"})"},
  };
  for (const AlertCase& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Map section;
    ASSERT_EQ(section.ParseJson(c.section, false), StatusCode::Success);
    EXPECT_EQ(cache.FillAlertProcess(section, c.withAncestry), c.ready);
    EXPECT_EQ(section.ToJson(), c.expected);
  }
}

}  // namespace

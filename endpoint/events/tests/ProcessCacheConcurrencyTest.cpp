#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "FilterList.h"
#include "ProcessCache.h"
#include "Trust.h"
#include "Value.h"
#include "support/CacheEntries.h"

namespace {

class TrustAll : public FilterLib::CompiledFilter {
 public:
  bool Matches(const Value::Map&) const override { return true; }
};

// The enrichment thread inserts and terminates while the Cron thread prunes and other threads
// look processes up and refresh the marks; run under ThreadSanitizer.
TEST(ProcessCacheConcurrency, InsertsAndTerminationsBesidePruningLookupsAndRefreshes) {
  FilterLib::FilterList::SetLoader(&LoadNameFilters);
  FilterLib::FilterList all;
  all.Add(std::make_shared<TrustAll>());
  Trust::SetLists(std::move(all), FilterLib::FilterList());
  ProcessCache cache(200, 200);
  std::string filterId;
  ASSERT_EQ(cache.AddDescendantFilter(NameFilterDocument({"even"}), filterId), StatusCode::Success);
  // Every other pid is listed as running, so pruning terminates the rest.
  cache.SetPidLister([](std::unordered_set<uint32_t>& out) {
    for (uint32_t pid = 0; pid < 600; pid += 2) out.insert(pid);
    return StatusCode::Success;
  });

  constexpr int kRounds = 3000;
  std::atomic<bool> done{false};
  std::thread enrichment([&] {
    for (int i = 0; i < kRounds; ++i) {
      const uint32_t pid = static_cast<uint32_t>(i % 600);
      auto entry = MakeDocumentedEntry(pid, "e" + std::to_string(i), pid % 2 ? "odd" : "even");
      if (i > 0) entry->SetUniqueParentPid("e" + std::to_string(i - 1));
      entry->SetDescendentOfInherited({filterId});
      EXPECT_EQ(cache.Insert(entry), StatusCode::Success);
      if (i % 3 == 0) {
        WriteLocked locked(cache.Lock());
        cache.Terminate(pid, entry);
      }
    }
    done = true;
  });
  std::thread cron([&] {
    while (!done) cache.PruneOrphans();
  });
  std::thread lookups([&] {
    uint32_t pid = 0;
    while (!done) {
      pid = (pid + 7) % 600;
      std::shared_ptr<ProcessCacheEntry> entry;
      {
        ReadLocked locked(cache.Lock());
        if (cache.FindByPid(pid, entry, true) != StatusCode::Success) continue;
      }
      bool descends = false;
      cache.IsDescendantOf(pid, entry->GetUniquePid(), {filterId}, descends);
      Value::Map section;
      section.SetU64("pid", pid);
      cache.FillAlertProcess(section, true);
      uint32_t found = 0;
      cache.GetPidByEntityId(entry->GetUniquePid(), found);
    }
  });
  std::thread marks([&] {
    while (!done) {
      cache.RefreshTrust();
      cache.MarkDescendantMatches();
    }
  });
  enrichment.join();
  cron.join();
  lookups.join();
  marks.join();

  // Every entry the tables hold still has its node.
  std::vector<std::shared_ptr<ProcessCacheEntry>> entries;
  cache.SnapshotEntries(entries, true);
  EXPECT_FALSE(entries.empty());
  for (const auto& entry : entries) {
    std::shared_ptr<ProcessTreeNode> node;
    EXPECT_EQ(cache.Tree().FindNode(entry->GetUniquePid(), node), StatusCode::Success)
        << entry->GetUniquePid();
  }
  Trust::Reset();
  FilterLib::FilterList::SetLoader(nullptr);
}

}  // namespace

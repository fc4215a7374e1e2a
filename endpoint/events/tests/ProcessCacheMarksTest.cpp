#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "EventOptions.h"
#include "FilterList.h"
#include "ProcessCache.h"
#include "Trust.h"
#include "Value.h"
#include "support/CacheEntries.h"

namespace {

class NameLoader : public testing::Test {
 protected:
  void SetUp() override { FilterLib::FilterList::SetLoader(&LoadNameFilters); }
  void TearDown() override { FilterLib::FilterList::SetLoader(nullptr); }
};

using DescendantFilters = NameLoader;

TEST_F(DescendantFilters, AnIdIsTheSha256OfTheFilterTextAndOneListIsKeptPerId) {
  ProcessCache cache;
  std::string first, again, other;
  ASSERT_EQ(cache.AddDescendantFilter(NameFilterDocument({"bash"}), first), StatusCode::Success);
  ASSERT_EQ(cache.AddDescendantFilter(NameFilterDocument({"bash"}), again), StatusCode::Success);
  ASSERT_EQ(cache.AddDescendantFilter(NameFilterDocument({"sh"}), other), StatusCode::Success);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto bash = MakeDocumentedEntry(1, "bash-1", "bash");
  ASSERT_EQ(cache.Insert(bash), StatusCode::Success);
  cache.MarkDescendantMatches();
  EXPECT_EQ(bash->GetDescendentOfDirectMatches(), (TextList{first}))
      << "the id added twice matches once";

  std::string id;
  Value::Map malformed;
  EXPECT_EQ(cache.AddDescendantFilter(malformed, id), StatusCode::InvalidParameter);
  FilterLib::FilterList::SetLoader(nullptr);
  EXPECT_EQ(cache.AddDescendantFilter(NameFilterDocument({"ls"}), id), StatusCode::NotImplemented);
}

TEST_F(DescendantFilters, MarksLiveEntriesWithTheSortedIdsTheirDocumentsMatch) {
  ProcessCache cache;
  std::string shells, scripts, perl;
  ASSERT_EQ(cache.AddDescendantFilter(NameFilterDocument({"bash", "sh"}), shells),
            StatusCode::Success);
  ASSERT_EQ(cache.AddDescendantFilter(NameFilterDocument({"python", "bash"}), scripts),
            StatusCode::Success);
  ASSERT_EQ(cache.AddDescendantFilter(NameFilterDocument({"perl"}), perl), StatusCode::Success);
  const auto sorted = [](TextList ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };

  struct Case {
    const char* name;
    TextList held;
    TextList expected;
    bool marked;
  };
  const std::vector<Case> cases = {
      {"bash", {}, sorted({shells, scripts}), true},
      {"sh", {}, {shells}, true},
      {"perl", {"zz-earlier", perl}, sorted({perl, "zz-earlier"}), true},
      {"ls", {}, {}, false},
      {"ls", {"kept"}, {"kept"}, true},
  };
  std::vector<std::shared_ptr<DocumentedEntry>> entries;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto entry = MakeDocumentedEntry(static_cast<uint32_t>(10 + i), "e" + std::to_string(i),
                                     cases[i].name);
    if (!cases[i].held.empty()) entry->SetDescendentOfDirectMatches(cases[i].held);
    ASSERT_EQ(cache.Insert(entry), StatusCode::Success);
    entries.push_back(entry);
  }
  // Without a document an entry cannot be judged; a retired entry is not marked.
  auto undocumented = MakeEntry(30, "plain");
  ASSERT_EQ(cache.Insert(undocumented), StatusCode::Success);
  auto retired = MakeDocumentedEntry(31, "gone", "bash");
  ASSERT_EQ(cache.Insert(retired), StatusCode::Success);
  {
    WriteLocked locked(cache.Lock());
    ASSERT_EQ(cache.Terminate(31, retired), StatusCode::Success);
  }

  cache.MarkDescendantMatches();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(entries[i]->HasDescendentOfDirectMatches(), cases[i].marked);
    if (cases[i].marked) {
      EXPECT_EQ(entries[i]->GetDescendentOfDirectMatches(), cases[i].expected);
    }
  }
  EXPECT_FALSE(undocumented->HasDescendentOfDirectMatches());
  EXPECT_FALSE(retired->HasDescendentOfDirectMatches());

  // A list stored again under its id replaces the old one.
  ASSERT_EQ(cache.AddDescendantFilter(NameFilterDocument({"perl"}), perl), StatusCode::Success);
  auto late = MakeDocumentedEntry(40, "late", "perl");
  ASSERT_EQ(cache.Insert(late), StatusCode::Success);
  cache.MarkDescendantMatches();
  EXPECT_EQ(late->GetDescendentOfDirectMatches(), (TextList{perl}));
}

// Matches the processes named "trusted".
class NamedTrust : public FilterLib::CompiledFilter {
 public:
  bool Matches(const Value::Map& document) const override {
    std::string name;
    return document.GetAtPath("process.name", name) == StatusCode::Success && name == "trusted";
  }
};

void TrustNamed(bool entries) {
  FilterLib::FilterList user;
  if (entries) user.Add(std::make_shared<NamedTrust>());
  Trust::SetLists(std::move(user), FilterLib::FilterList());
}

class TrustRefresh : public testing::Test {
 protected:
  void TearDown() override {
    Trust::Reset();
    EventOptions::Global().Reset();
  }
};

TEST_F(TrustRefresh, SetsAndClearsTrustedFromTheLists) {
  ProcessCache cache;
  auto trusted = MakeDocumentedEntry(1, "t", "trusted");
  auto other = MakeDocumentedEntry(2, "o", "other");
  other->SetTrusted(true);
  auto undocumented = std::make_shared<UndocumentedEntry>();
  undocumented->SetPid(3);
  undocumented->SetUniquePid("u");
  undocumented->SetTrusted(true);
  // Matched through the process event's own document writer.
  auto real = MakeEntry(4, "r");
  real->SetProcessName("trusted");
  auto realOther = MakeEntry(5, "ro");
  realOther->SetProcessName("other");
  realOther->SetTrusted(true);
  for (const auto& entry : std::vector<std::shared_ptr<ProcessCacheEntry>>{
           trusted, other, undocumented, real, realOther}) {
    ASSERT_EQ(cache.Insert(entry), StatusCode::Success);
  }

  EXPECT_FALSE(Trust::HasEntries()) << "nothing is trusted before the lists arrive";
  TrustNamed(true);
  EventOptions::Global().SessionData.Set(true);
  ASSERT_EQ(cache.RefreshTrust(), StatusCode::Success);
  EXPECT_TRUE(trusted->HasTrusted() && trusted->GetTrusted());
  EXPECT_FALSE(other->HasTrusted());
  EXPECT_TRUE(other->IsDocumentDirty());
  EXPECT_TRUE(undocumented->HasTrusted()) << "an entry without a document keeps its mark";
  EXPECT_TRUE(real->HasTrusted() && real->GetTrusted());
  EXPECT_FALSE(realOther->HasTrusted());
  EXPECT_EQ(trusted->lastSessionData.load(), 1) << "the copy follows the session-data option";

  // Empty lists trust nobody.
  TrustNamed(false);
  EventOptions::Global().SessionData.Set(false);
  ASSERT_EQ(cache.RefreshTrust(), StatusCode::Success);
  EXPECT_FALSE(trusted->HasTrusted());
  EXPECT_EQ(trusted->lastSessionData.load(), 0);
}

}  // namespace

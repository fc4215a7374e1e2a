#include "FilterList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Value.h"
#include "support/CacheEntries.h"

namespace {

Value::Map Named(const char* name) {
  Value::Map document;
  document.SetAtPath("process.name", true, name);
  return document;
}

TEST(FilterListTest, MatchesWhenAnyFilterDoes) {
  FilterLib::FilterList list;
  EXPECT_FALSE(list.Matches(Named("bash"))) << "an empty list matches nothing";
  list.Add(NameFilter("python"));
  list.Add(NameFilter("bash"));
  list.Add(nullptr);
  EXPECT_TRUE(list.Matches(Named("bash")));
  EXPECT_TRUE(list.Matches(Named("python")));
  EXPECT_FALSE(list.Matches(Named("ls")));
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_FALSE(list.Matches(Named("bash")));
}

TEST(FilterListTest, LoadReplacesTheFiltersAndAFailedLoadLeavesNone) {
  FilterLib::FilterList list;
  list.Add(NameFilter("perl"));
  FilterLib::FilterList::SetLoader(nullptr);
  EXPECT_EQ(list.Load(NameFilterDocument({"bash"})), StatusCode::NotImplemented);
  EXPECT_FALSE(list.Matches(Named("perl")));
  EXPECT_TRUE(list.IsEmpty());

  FilterLib::FilterList::SetLoader(&LoadNameFilters);
  EXPECT_EQ(list.Load(NameFilterDocument({"perl"})), StatusCode::Success);
  EXPECT_EQ(list.Load(Value::Map()), StatusCode::InvalidParameter);
  EXPECT_FALSE(list.Matches(Named("perl"))) << "a malformed document leaves no old filter";
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.Load(NameFilterDocument({"bash", "sh"})), StatusCode::Success);
  EXPECT_FALSE(list.Matches(Named("perl")));
  EXPECT_TRUE(list.Matches(Named("sh")));
  FilterLib::FilterList::SetLoader(nullptr);
}

}  // namespace

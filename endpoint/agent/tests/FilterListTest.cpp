#include "FilterList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Value.h"

namespace {

class NameIs : public FilterLib::Filter {
 public:
  explicit NameIs(std::string name) : name_(std::move(name)) {}
  bool Matches(const Value::Map& document) const override {
    std::string name;
    return document.GetAtPath("process.name", name) == StatusCode::Success && name == name_;
  }

 private:
  std::string name_;
};

Value::Map Event(const char* name) {
  Value::Map document;
  document.SetAtPath("process.name", true, name);
  return document;
}

// A stand-in compiler: one name filter per text of "entries"; a document without them is
// malformed.
StatusCode LoadNames(FilterLib::FilterList& list, const Value::Map& document) {
  std::vector<std::string> names;
  if (document.GetStringVector("entries", names) != StatusCode::Success) {
    return StatusCode::InvalidParameter;
  }
  for (auto& name : names) list.Add(std::make_shared<NameIs>(std::move(name)));
  return StatusCode::Success;
}

Value::Map ListDocument(std::vector<std::string> names) {
  Value::Map document;
  document.SetStringVector("entries", names);
  return document;
}

TEST(FilterListTest, MatchesWhenAnyFilterDoes) {
  FilterLib::FilterList list;
  EXPECT_FALSE(list.Matches(Event("bash"))) << "an empty list matches nothing";
  list.Add(std::make_shared<NameIs>("python"));
  list.Add(std::make_shared<NameIs>("bash"));
  list.Add(nullptr);
  EXPECT_TRUE(list.Matches(Event("bash")));
  EXPECT_TRUE(list.Matches(Event("python")));
  EXPECT_FALSE(list.Matches(Event("ls")));
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_FALSE(list.Matches(Event("bash")));
}

TEST(FilterListTest, LoadReplacesTheFiltersOnlyWhenTheCompilerSucceeds) {
  FilterLib::FilterList list;
  list.Add(std::make_shared<NameIs>("perl"));
  FilterLib::FilterList::SetLoader(nullptr);
  EXPECT_EQ(list.Load(ListDocument({"bash"})), StatusCode::NotImplemented);
  EXPECT_TRUE(list.Matches(Event("perl")));

  FilterLib::FilterList::SetLoader(&LoadNames);
  EXPECT_EQ(list.Load(Value::Map()), StatusCode::InvalidParameter);
  EXPECT_TRUE(list.Matches(Event("perl"))) << "a malformed document keeps the old filters";
  EXPECT_EQ(list.Load(ListDocument({"bash", "sh"})), StatusCode::Success);
  EXPECT_FALSE(list.Matches(Event("perl")));
  EXPECT_TRUE(list.Matches(Event("sh")));
  FilterLib::FilterList::SetLoader(nullptr);
}

}  // namespace

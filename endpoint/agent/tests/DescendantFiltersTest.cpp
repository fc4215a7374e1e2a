#include "DescendantFilters.h"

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

std::shared_ptr<const FilterLib::FilterList> ListOf(std::vector<std::string> names) {
  auto list = std::make_shared<FilterLib::FilterList>();
  for (auto& name : names) list->Add(std::make_shared<NameIs>(std::move(name)));
  return list;
}

Value::Map Event(const char* name) {
  Value::Map document;
  document.SetAtPath("process.name", true, name);
  return document;
}

TEST(DescendantFiltersTest, AnswersTheMatchingIdsInIdOrder) {
  DescendantFilterRegistry registry;
  std::vector<std::string> ids{"left over"};
  EXPECT_EQ(registry.MatchDescendantFilters(Event("bash"), ids), StatusCode::Success);
  EXPECT_TRUE(ids.empty());

  registry.Register("zeta", ListOf({"bash", "sh"}));
  registry.Register("alpha", ListOf({"python", "bash"}));
  registry.Register("mid", ListOf({"perl"}));
  registry.Register("empty", ListOf({}));

  struct Case {
    const char* name;
    std::vector<std::string> expected;
  };
  for (const Case& c : {Case{"bash", {"alpha", "zeta"}}, Case{"perl", {"mid"}},
                        Case{"sh", {"zeta"}}, Case{"ls", {}}}) {
    SCOPED_TRACE(c.name);
    ids = {"left over"};
    EXPECT_EQ(registry.MatchDescendantFilters(Event(c.name), ids), StatusCode::Success);
    EXPECT_EQ(ids, c.expected);
  }

  registry.Register("zeta", ListOf({"ls"}));
  registry.Unregister("alpha");
  EXPECT_EQ(registry.MatchDescendantFilters(Event("ls"), ids), StatusCode::Success);
  EXPECT_EQ(ids, (std::vector<std::string>{"zeta"}));
}

}  // namespace

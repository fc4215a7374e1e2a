#include "RuleSet.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

RuleSet MakeSet(const std::vector<std::pair<std::string, uint64_t>>& rules) {
  RuleSet set;
  for (const auto& [id, elapsed] : rules) {
    auto rule = std::make_shared<Rule>();
    rule->id = id;
    rule->statistics.elapsedNs = elapsed;
    set.Add(rule);
  }
  return set;
}

TEST(RuleSetTest, TimingsOfSeveralSetsFollowEachOtherInOrder) {
  const RuleSet production = MakeSet({{"r3", 3}, {"r1", 1000000007}, {"r2", 86400000000123ull}});
  const RuleSet diagnostic = MakeSet({{"d1", 0}, {"d2", 42}});
  const RuleSet empty;

  std::vector<RuleTiming> timings{{"earlier", 9}};
  empty.CollectTimings(timings);
  ASSERT_EQ(timings.size(), 1u);
  production.CollectTimings(timings);
  diagnostic.CollectTimings(timings);

  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"earlier", 9}, {"r3", 3}, {"r1", 1000000007}, {"r2", 86400000000123ull}, {"d1", 0},
      {"d2", 42}};
  ASSERT_EQ(timings.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(timings[i].id, expected[i].first);
    EXPECT_EQ(timings[i].elapsed_ns, expected[i].second);
  }
}

}  // namespace

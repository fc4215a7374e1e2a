#include <gtest/gtest.h>

#include <thread>

#include "EventCountMap.h"

TEST(EventCountMap, CountsOwnAndAncestorEventsAndMergesThemByType) {
  EventCountMap first, second;
  first.Count(2, true);
  first.Count(2, false);
  second.Count(2, true);
  second.Count(4, false);
  first.Merge(second);
  EXPECT_EQ(first.EventCount(), 4u);
  EXPECT_EQ(first.DescendantEventCount(), 2u);
  EXPECT_EQ(first.Counts(), (std::map<int32_t, uint64_t>{{2, 3}, {4, 1}}));
  // The source is only read.
  EXPECT_EQ(second.EventCount(), 2u);

  const EventCountMap copy(first);
  first.Count(7, true);
  EXPECT_EQ(copy.EventCount(), 4u);
  first.Merge(first);
  EXPECT_EQ(first.EventCount(), 10u);
  EXPECT_EQ(first.Counts().at(7), 2u);
}

TEST(EventCountMap, MergesInOppositeDirectionsAtOnceFinish) {
  // Zero counters keep the totals from growing round after round; what matters is that two
  // merges taking opposite locks never wait on each other for ever.
  EventCountMap left, right;
  left.counts[1] = 0;
  right.counts[2] = 0;
  constexpr int kRounds = 5000;
  std::thread one([&] {
    for (int i = 0; i < kRounds; ++i) left.Merge(right);
  });
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) right.Merge(left);
  });
  one.join();
  other.join();
  EXPECT_EQ(left.Counts(), (std::map<int32_t, uint64_t>{{1, 0}, {2, 0}}));
  EXPECT_EQ(right.Counts(), left.Counts());
}

#include "SystemStatus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

TEST(SystemStatusTest, ThreadThatRecordedNothingReadsZero) {
  int32_t seen = -1;
  std::thread([&] { seen = SystemStatus::Get(); }).join();
  EXPECT_EQ(seen, 0);
}

TEST(SystemStatusTest, LastRecordingWinsAndReadingDoesNotClear) {
  SystemStatus::Set(13);
  EXPECT_EQ(SystemStatus::Get(), 13);
  EXPECT_EQ(SystemStatus::Get(), 13);
  SystemStatus::Set(0);
  EXPECT_EQ(SystemStatus::Get(), 0);
  SystemStatus::Set(2);
  SystemStatus::ClearCurrentThread();
  EXPECT_EQ(SystemStatus::Get(), 0);
  SystemStatus::Set(5);
  EXPECT_EQ(SystemStatus::Get(), 5);
}

TEST(SystemStatusTest, EachThreadReadsItsOwnValue) {
  std::barrier sync(2);
  int32_t a = 0, b = 0;
  std::thread ta([&] {
    SystemStatus::Set(11);
    sync.arrive_and_wait();
    a = SystemStatus::Get();
  });
  std::thread tb([&] {
    SystemStatus::Set(22);
    sync.arrive_and_wait();
    b = SystemStatus::Get();
  });
  ta.join();
  tb.join();
  EXPECT_EQ(a, 11);
  EXPECT_EQ(b, 22);
}

// With every slot held by a live thread, a newcomer takes over the slot recorded longest ago:
// its owner then reads 0 until it records again. Runs in a fresh process so that the table
// holds nothing from other tests.
void FillTableThenEvict() {
  constexpr int kHolders = 200;
  std::barrier recorded(kHolders + 1);
  std::barrier evicted(kHolders + 1);
  std::atomic<int> lost{0};
  std::atomic<int> kept{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.emplace_back([&, i] {
      SystemStatus::Set(1000 + i);
      recorded.arrive_and_wait();
      evicted.arrive_and_wait();
      const int32_t v = SystemStatus::Get();
      if (v == 0) lost++;
      if (v == 1000 + i) kept++;
    });
  }
  recorded.arrive_and_wait();
  int32_t newcomer = 0;
  std::thread([&] {
    SystemStatus::Set(7);
    newcomer = SystemStatus::Get();
  }).join();
  evicted.arrive_and_wait();
  for (auto& t : holders) t.join();
  std::fprintf(stderr, "newcomer=%d lost=%d kept=%d\n", newcomer, lost.load(), kept.load());
  std::_Exit(newcomer == 7 && lost == 1 && kept == kHolders - 1 ? 0 : 1);
}

TEST(SystemStatusDeathTest, FullTableEvictsTheOldestRecording) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FillTableThenEvict(), testing::ExitedWithCode(0), "newcomer=7 lost=1 kept=199");
}

}  // namespace

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Log.h"
#include "LogRepeats.h"
#include "support/FakeClock.h"

namespace {

struct Written {
  int32_t level;
  std::string text;
};

std::vector<Written> gWritten;

void Keep(int32_t level, const char*, int32_t, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  gWritten.push_back({level, text});
}

// Two call sites, as a busy host drives them.
void MissingProcess(int pid) {
  NV_LOG(LogInfo, "Enriching File event failed to retrieve process (%d) from cache", pid);
}
void Refused(int pid) { NV_LOG(LogWarning, "Refused (%d)", pid); }
void Traced(int pid) { NV_LOG(LogTrace, "Traced (%d)", pid); }

constexpr uint64_t kMs = 1000000;

class LogRepeatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::RemoveAllHandlers();
    for (int level = 0; level < kLogLevelCount; ++level) Log::AddHandler(level, Keep);
    gWritten.clear();
    clock_.Set(CLOCK_MONOTONIC, 1000 * kMs);
  }
  void TearDown() override {
    Log::SetRepeatLimit(0, 0);
    Log::RemoveAllHandlers();
  }
  // Each call 10 ms after the one before.
  void Repeat(void (*site)(int), int count) {
    for (int i = 0; i < count; ++i) {
      site(100 + i);
      clock_.Advance(CLOCK_MONOTONIC, 10 * kMs);
    }
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Written& w : gWritten) texts.push_back(w.text.substr(w.text.find(' ') + 1));
    return texts;
  }
  FakeClock clock_;
};

TEST_F(LogRepeatsTest, ASiteThatRepeatsIsWrittenOnceAndThenCountedEveryWindow) {
  Log::SetRepeatLimit(1, 5);
  Repeat(MissingProcess, 400);  // 4 s
  Refused(1);                   // another site is not held back
  ASSERT_EQ(Texts(), (std::vector<std::string>{
                         "Enriching File event failed to retrieve process (100) from cache",
                         "Refused (1)"}));
  EXPECT_EQ(gWritten[0].level, LogInfo);

  // The window ends at 5 s: the next line of the site brings the count and is itself held,
  // since the site still repeats.
  clock_.Advance(CLOCK_MONOTONIC, 1000 * kMs);
  Repeat(MissingProcess, 300);
  ASSERT_EQ(gWritten.size(), 3u);
  EXPECT_EQ(Texts()[2], "399 more lines from here in the last 5 s were not written");
  EXPECT_EQ(gWritten[2].level, LogInfo);
  EXPECT_EQ(gWritten[2].text.rfind("LogRepeatsTest.cpp:", 0), 0u) << gWritten[2].text;
  EXPECT_EQ(gWritten[2].text.substr(0, gWritten[2].text.find(' ')),
            gWritten[0].text.substr(0, gWritten[0].text.find(' ')));

  // It stops: any later line of any site brings the rest of the count.
  clock_.Advance(CLOCK_MONOTONIC, 6000 * kMs);
  Refused(2);
  ASSERT_EQ(gWritten.size(), 5u);
  EXPECT_EQ(Texts()[3], "300 more lines from here in the last 9 s were not written");
  EXPECT_EQ(Texts()[4], "Refused (2)");

  // After a whole window without a line held back it is written again.
  clock_.Advance(CLOCK_MONOTONIC, 6000 * kMs);
  MissingProcess(7);
  ASSERT_EQ(gWritten.size(), 6u);
  EXPECT_EQ(Texts()[5], "Enriching File event failed to retrieve process (7) from cache");
}

TEST_F(LogRepeatsTest, WhatIsWrittenWithinTheLimit) {
  // 50 lines over 0.5 s, then one more 5 s after the first.
  const struct {
    const char* name;
    uint32_t lines;
    void (*site)(int);
    size_t written;
    int32_t summaryLevel;  // -1: no summary
  } cases[] = {
      {"no limit set", 0, MissingProcess, 51, -1},
      {"a burst within the limit, and the next window's line", 50, MissingProcess, 51, -1},
      {"beyond it, the summary keeps the site's level", 20, Refused, 21, LogWarning},
      {"trace lines are never held back", 1, Traced, 51, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gWritten.clear();
    Log::SetRepeatLimit(c.lines, 5);
    Repeat(c.site, 50);
    clock_.Advance(CLOCK_MONOTONIC, 4500 * kMs);
    c.site(0);
    ASSERT_EQ(gWritten.size(), c.written);
    if (c.summaryLevel >= 0) {
      EXPECT_EQ(gWritten.back().level, c.summaryLevel);
      EXPECT_EQ(Texts().back(), "30 more lines from here in the last 5 s were not written");
    }
  }
}

}  // namespace

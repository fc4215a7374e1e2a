#include "Log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> gFirst;
std::vector<std::string> gSecond;

std::string Format(const char* format, va_list args) {
  char buffer[512];
  vsnprintf(buffer, sizeof buffer, format, args);
  return buffer;
}

void FirstHandler(int32_t, const char*, int32_t, const char* format, va_list args) {
  gFirst.push_back(Format(format, args));
}

void SecondHandler(int32_t, const char*, int32_t, const char* format, va_list args) {
  gSecond.push_back(Format(format, args));
}

// Logs from inside the dispatch: that inner message must be dropped, not deadlock.
void ReentrantHandler(int32_t level, const char*, int32_t, const char* format, va_list args) {
  gFirst.push_back(Format(format, args));
  Log::PrintMessage(level, "inner.cpp", 1, "%s", "inner");
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::RemoveAllHandlers();
    gFirst.clear();
    gSecond.clear();
  }
  void TearDown() override { Log::RemoveAllHandlers(); }
};

TEST_F(LogTest, NothingIsWrittenWithoutHandlers) {
  Log::PrintMessage(LogError, "a.cpp", 1, "%s", "x");
  NV_LOG(LogError, "%d", 1);
  EXPECT_TRUE(gFirst.empty());
  for (int level = 0; level < kLogLevelCount; ++level) EXPECT_FALSE(Log::IsEnabled(level));
}

TEST_F(LogTest, EnableByteFollowsTheHandlerList) {
  Log::AddHandler(LogError, FirstHandler);
  for (int level = 0; level < kLogLevelCount; ++level) {
    EXPECT_EQ(Log::IsEnabled(level), level == LogError) << level;
  }
  Log::AddHandler(LogError, FirstHandler);
  EXPECT_EQ(Log::HandlerCount(LogError), 1);
  Log::RemoveHandler(LogError, SecondHandler);
  EXPECT_TRUE(Log::IsEnabled(LogError));
  Log::RemoveHandler(LogError, FirstHandler);
  EXPECT_FALSE(Log::IsEnabled(LogError));
  Log::AddHandler(9, FirstHandler);
  EXPECT_EQ(Log::HandlerCount(9), 0);
}

TEST_F(LogTest, CallSiteMacroPrefixesFileAndLine) {
  Log::AddHandler(LogInfo, FirstHandler);
  const unsigned line = __LINE__ + 1;
  NV_LOG(LogInfo, "hello %s", "there");
  ASSERT_EQ(gFirst.size(), 1u);
  EXPECT_EQ(gFirst[0], "LogTest.cpp:" + std::to_string(line) + " hello there");
}

TEST_F(LogTest, DisabledLevelEvaluatesNoArgument) {
  Log::AddHandler(LogInfo, FirstHandler);
  int evaluated = 0;
  auto sideEffect = [&] { return ++evaluated; };
  NV_LOG(LogTrace, "%d", sideEffect());
  EXPECT_EQ(evaluated, 0);
  NV_LOG(LogInfo, "%d", sideEffect());
  EXPECT_EQ(evaluated, 1);
}

TEST_F(LogTest, HandlersRunInOrderEachWithItsOwnArguments) {
  Log::AddHandler(LogWarning, FirstHandler);
  Log::AddHandler(LogWarning, SecondHandler);
  Log::PrintMessage(LogWarning, "a.cpp", 3, "%s-%d", "x", 5);
  ASSERT_EQ(gFirst.size(), 1u);
  ASSERT_EQ(gSecond.size(), 1u);
  EXPECT_EQ(gFirst[0], "x-5");
  EXPECT_EQ(gSecond[0], "x-5");
}

TEST_F(LogTest, MessageLoggedByAHandlerIsDropped) {
  Log::AddHandler(LogError, ReentrantHandler);
  Log::AddHandler(LogError, SecondHandler);
  Log::PrintMessage(LogError, "a.cpp", 1, "%s", "outer");
  EXPECT_EQ(gFirst, std::vector<std::string>{"outer"});
  EXPECT_EQ(gSecond, std::vector<std::string>{"outer"});
  Log::PrintMessage(LogError, "a.cpp", 1, "%s", "next");
  EXPECT_EQ(gSecond.size(), 2u);
}

TEST_F(LogTest, NullFormatWritesNothing) {
  Log::AddHandler(LogError, FirstHandler);
  auto print = &Log::PrintMessage;  // through a pointer, so the format check does not object
  print(LogError, "a.cpp", 1, nullptr);
  EXPECT_TRUE(gFirst.empty());
}

TEST_F(LogTest, RemoveAllClearsEveryLevel) {
  for (int level = 0; level < kLogLevelCount; ++level) Log::AddHandler(level, FirstHandler);
  Log::RemoveAllHandlers();
  for (int level = 0; level < kLogLevelCount; ++level) {
    EXPECT_FALSE(Log::IsEnabled(level));
    EXPECT_EQ(Log::HandlerCount(level), 0);
  }
}

TEST_F(LogTest, ResetAfterForkKeepsOnlyChosenHandlers) {
  Log::AddHandler(LogError, FirstHandler);
  Log::AddHandler(LogError, SecondHandler);
  Log::ResetAfterFork([](LogHandler h) { return h == SecondHandler; });
  Log::PrintMessage(LogError, "a.cpp", 1, "%s", "after");
  EXPECT_TRUE(gFirst.empty());
  EXPECT_EQ(gSecond, std::vector<std::string>{"after"});
}

}  // namespace

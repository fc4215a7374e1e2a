#include "LogHandlers.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Globals.h"
#include "Log.h"

namespace {

// Sends a stream's descriptor into a temporary file while it lives.
class StreamCapture {
 public:
  explicit StreamCapture(FILE* stream) : stream_(stream), fd_(fileno(stream)) {
    fflush(stream_);
    saved_ = dup(fd_);
    file_ = tmpfile();
    dup2(fileno(file_), fd_);
  }
  ~StreamCapture() {
    fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    fclose(file_);
  }
  std::string Text() {
    fflush(stream_);
    std::string text;
    char buffer[4096];
    ssize_t n;
    off_t offset = 0;
    while ((n = pread(fileno(file_), buffer, sizeof buffer, offset)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return text;
  }

 private:
  FILE* stream_;
  int fd_;
  int saved_ = -1;
  FILE* file_ = nullptr;
};

struct SyslogRecord {
  int priority;
  std::string text;
};
std::vector<SyslogRecord> gSyslog;

void RecordSyslog(int priority, const char* format, va_list args) {
  char buffer[512];
  vsnprintf(buffer, sizeof buffer, format, args);
  gSyslog.push_back({priority, buffer});
}

void Call(LogHandler handler, int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  handler(level, "a.cpp", 1, format, args);
  va_end(args);
}

std::vector<std::string> gFileLike;
void FileLikeHandler(int32_t, const char*, int32_t, const char* format, va_list args) {
  char buffer[512];
  vsnprintf(buffer, sizeof buffer, format, args);
  gFileLike.emplace_back(buffer);
}

class LogHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSyslog.clear();
    gFileLike.clear();
    Logging::SetSyslogSink(&RecordSyslog);
    Log::RemoveAllHandlers();
  }
  void TearDown() override {
    Log::RemoveAllHandlers();
    Logging::SetSyslogSink(nullptr);
  }
};

TEST_F(LogHandlersTest, ConsoleLineIsTimeLevelMessage) {
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: warning: a\.cpp:1 two\nlines 5\n)");
  for (FILE* stream : {stdout, stderr}) {
    StreamCapture capture(stream);
    Call(stream == stdout ? &Logging::StdoutHandler : &Logging::StderrHandler, LogWarning,
         "%s:%u two\nlines %d", "a.cpp", 1u, 5);
    const std::string text = capture.Text();
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
}

TEST_F(LogHandlersTest, LinesOfConcurrentThreadsStayWhole) {
  StreamCapture capture(stdout);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        Call(&Logging::StdoutHandler, LogInfo, "thread %d line %d", t, i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string text = capture.Text();
  const std::regex whole(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: info: thread \d line \d+)");
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at, end - at);
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

TEST_F(LogHandlersTest, OutOfRangeLevelOrNullFormatWritesNothing) {
  StreamCapture out(stdout);
  StreamCapture err(stderr);
  for (LogHandler handler :
       {&Logging::StdoutHandler, &Logging::StderrHandler, &Logging::SyslogHandler}) {
    for (int32_t level : {9, -1, 1000}) Call(handler, level, "%s", "x");
    va_list* none = nullptr;
    (void)none;
    auto raw = handler;  // the format check objects to a literal null
    Call(raw, LogError, nullptr);
  }
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.Text(), "");
  EXPECT_TRUE(gSyslog.empty());
}

TEST_F(LogHandlersTest, SyslogPriorityIsTheLevelAndTraceIsDebug) {
  for (int32_t level = 0; level <= LogTrace; ++level)
    Call(&Logging::SyslogHandler, level, "m%d", level);
  ASSERT_EQ(gSyslog.size(), 9u);
  for (int32_t level = 0; level <= LogTrace; ++level) {
    EXPECT_EQ(gSyslog[level].priority, level == LogTrace ? LOG_DEBUG : level);
    EXPECT_EQ(gSyslog[level].text, "m" + std::to_string(level));
  }
}

TEST_F(LogHandlersTest, TimePrefixIsTheCurrentUtcSecond) {
  char prefix[Logging::kTimePrefixSize];
  time_t before, after;
  do {
    before = time(nullptr);
    Logging::FormatTimePrefix(prefix);
    after = time(nullptr);
  } while (before != after);
  tm utc;
  gmtime_r(&before, &utc);
  char expected[64];
  strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S: ", &utc);
  EXPECT_STREQ(prefix, expected);
}

TEST_F(LogHandlersTest, RegisteredHandlerWritesCallSiteLines) {
  Log::AddHandler(LogError, &Logging::StdoutHandler);
  StreamCapture capture(stdout);
  NV_LOG(LogError, "value %d", 3);
  NV_LOG(LogInfo, "not registered");
  const std::string text = capture.Text();
  EXPECT_NE(text.find(": error: LogHandlersTest.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find(" value 3\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not registered"), std::string::npos);
}

// What a child of fork keeps: the console and syslog handlers, never the others.
TEST_F(LogHandlersTest, ResetLogHandlersKeepsOnlyConsoleAndSyslog) {
  for (int32_t level : {LogError, LogTrace}) {
    Log::AddHandler(level, &FileLikeHandler);
    Log::AddHandler(level, &Logging::SyslogHandler);
  }
  Log::AddHandler(LogError, &Logging::StderrHandler);
  Globals::ResetLogHandlers();
  EXPECT_EQ(Log::HandlerCount(LogError), 2);
  EXPECT_EQ(Log::HandlerCount(LogTrace), 1);
  ASSERT_EQ(gSyslog.size(), 1u);
  EXPECT_EQ(gSyslog[0].text.substr(0, 12), "Globals.cpp:");
  EXPECT_NE(gSyslog[0].text.find(" Reset log handlers"), std::string::npos);

  StreamCapture err(stderr);
  Log::PrintMessage(LogError, "a.cpp", 1, "%s", "after reset");
  EXPECT_TRUE(gFileLike.empty());
  ASSERT_EQ(gSyslog.size(), 2u);
  EXPECT_EQ(gSyslog[1].text, "after reset");
  EXPECT_NE(err.Text().find("error: after reset\n"), std::string::npos);
}

}  // namespace

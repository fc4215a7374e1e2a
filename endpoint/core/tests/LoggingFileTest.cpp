#include "LoggingFile.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "AgentGlobals.h"
#include "Log.h"
#include "LoggingConfig.h"

namespace {

struct RecordCase {
  const char* name;
  LogRecord record;
  const char* expected;
};

LogRecord MakeRecord(const std::string& message, bool hasTime = true) {
  LogRecord record;
  record.level = LogInfo;
  record.line = 42;
  record.processId = 1234;
  record.threadId = 1240;
  record.hasTime = hasTime;
  record.seconds = 1709208000;
  record.nanoseconds = 500000000;
  record.file = "Logging.cpp";
  record.agentId = "11111111-1111-1111-1111-111111111111";
  record.message = message;
  return record;
}

TEST(LogRecordTest, WritesOneCompactDocumentPerLineInKeyOrder) {
  LogRecord escaped = MakeRecord("Logging.cpp:42 say \"hi\"\n\tbye", false);
  escaped.level = LogTrace;
  const RecordCase cases[] = {
      {"plain", MakeRecord("Logging.cpp:42 started"),
       "{\"@timestamp\":\"2024-02-29T12:00:00.5Z\",\"agent\":{\"id\":\"11111111-1111-1111-1111-"
       "111111111111\",\"type\":\"endpoint\"},\"kds\":{\"version\":\"8.10.0\"},\"log\":{\"level\":"
       "\"info\",\"origin\":{\"file\":{\"line\":42,\"name\":\"Logging.cpp\"}}},\"message\":"
       "\"Logging.cpp:42 started\",\"process\":{\"pid\":1234,\"thread\":{\"id\":1240}}}\n"},
      {"escaped, without a time", escaped,
       "{\"agent\":{\"id\":\"11111111-1111-1111-1111-111111111111\",\"type\":\"endpoint\"},"
       "\"kds\":{\"version\":\"8.10.0\"},\"log\":{\"level\":\"trace\",\"origin\":{\"file\":{"
       "\"line\":42,\"name\":\"Logging.cpp\"}}},\"message\":\"Logging.cpp:42 say \\\"hi\\\"\\n"
       "\\tbye\",\"process\":{\"pid\":1234,\"thread\":{\"id\":1240}}}\n"},
      {"not UTF-8", MakeRecord("a\xff" "b"),
       "{\"@timestamp\":\"2024-02-29T12:00:00.5Z\",\"agent\":{\"id\":\"11111111-1111-1111-1111-"
       "111111111111\",\"type\":\"endpoint\"},\"kds\":{\"version\":\"8.10.0\"},\"log\":{\"level\":"
       "\"info\",\"origin\":{\"file\":{\"line\":42,\"name\":\"Logging.cpp\"}}},\"message\":"
       "\"a\\\\xffb\",\"message_raw_value\":{\"encoding\":\"UTF8\",\"value\":\"Yf9i\"},"
       "\"process\":{\"pid\":1234,\"thread\":{\"id\":1240}}}\n"},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    c.record.AppendJsonLine(line);
    EXPECT_EQ(line, c.expected);
  }
}

TEST(LogRecordTest, TimestampsKeepTheSignificantFractionDigits) {
  struct Case {
    int64_t seconds;
    uint32_t nanoseconds;
    const char* expected;
  };
  for (const Case& c : {Case{0, 0, "1970-01-01T00:00:00.0Z"},
                        Case{0, 100000000, "1970-01-01T00:00:00.1Z"},
                        Case{0, 120000000, "1970-01-01T00:00:00.12Z"},
                        Case{0, 5, "1970-01-01T00:00:00.000000005Z"},
                        Case{1709208000, 999999999, "2024-02-29T12:00:00.999999999Z"}}) {
    EXPECT_EQ(FormatLogTimestamp(c.seconds, c.nanoseconds), c.expected);
  }
}

class FileHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { LoggingFileHandler::Queue().Reset(); }
  void TearDown() override {
    LoggingFileHandler::SetWriterThreadId(0);
    LoggingFileHandler::Queue().Reset();
  }

  static void Log(int32_t level, const char* file, int32_t line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LoggingFileHandler::Write(level, file, line, format, args);
    va_end(args);
  }

  static std::vector<LogRecordPtr> Drain() {
    std::vector<LogRecordPtr> records;
    LoggingFileHandler::Queue().TryPopMany(records, LoggingFileHandler::kQueueMaximum + 1);
    return records;
  }
};

TEST_F(FileHandlerTest, QueuesTheMessageWithTheCallersFields) {
  AgentGlobals::Instance().ManagementAgentId.Set("agent-7");
  Logging::SetProcessId(4321);
  Log(LogWarning, "Worker.cpp", 77, "%s:%u value %d", "Worker.cpp", 77u, 5);
  const auto records = Drain();
  ASSERT_EQ(records.size(), 1u);
  const LogRecord& record = *records[0];
  EXPECT_EQ(record.level, LogWarning);
  EXPECT_EQ(record.file, "Worker.cpp");
  EXPECT_EQ(record.line, 77u);
  EXPECT_EQ(record.message, "Worker.cpp:77 value 5");
  EXPECT_EQ(record.agentId, "agent-7");
  EXPECT_EQ(record.processId, 4321);
  EXPECT_EQ(record.threadId, static_cast<int32_t>(gettid()));
  EXPECT_TRUE(record.hasTime);
  EXPECT_GT(record.seconds, 1700000000);
  AgentGlobals::Instance().ManagementAgentId.Set("");
  Logging::SetProcessId(0);
}

TEST_F(FileHandlerTest, RefusesWhatItCannotRecord) {
  Log(LogTrace + 1, "A.cpp", 1, "x");
  Log(-1, "A.cpp", 1, "x");
  Log(LogInfo, nullptr, 1, "x");
  va_list none{};
  LoggingFileHandler::Write(LogInfo, "A.cpp", 1, nullptr, none);
  EXPECT_EQ(LoggingFileHandler::Queue().Size(), 0u);
}

TEST_F(FileHandlerTest, TheWriterThreadsOwnMessagesAreNotQueued) {
  LoggingFileHandler::SetWriterThreadId(static_cast<int32_t>(gettid()));
  Log(LogInfo, "A.cpp", 1, "from the writer");
  EXPECT_EQ(LoggingFileHandler::Queue().Size(), 0u);
  std::thread other([] { Log(LogInfo, "A.cpp", 2, "from another thread"); });
  other.join();
  EXPECT_EQ(LoggingFileHandler::Queue().Size(), 1u);
}

TEST_F(FileHandlerTest, AFullQueueDropsUntilTheWriterTakesABatch) {
  for (uint64_t i = 0; i < LoggingFileHandler::kQueueMaximum; ++i) Log(LogInfo, "A.cpp", 1, "m");
  Log(LogInfo, "A.cpp", 2, "dropped");
  EXPECT_EQ(LoggingFileHandler::Queue().Size(), LoggingFileHandler::kQueueMaximum);
  std::vector<LogRecordPtr> batch;
  ASSERT_TRUE(LoggingFileHandler::Queue().TryPopMany(batch, 1000));
  Log(LogInfo, "A.cpp", 3, "accepted");
  const auto records = Drain();
  ASSERT_EQ(records.size(), LoggingFileHandler::kQueueMaximum - 1000 + 1);
  EXPECT_EQ(records.back()->line, 3u);
}

TEST_F(FileHandlerTest, AShutDownQueueTakesNothing) {
  LoggingFileHandler::Queue().Shutdown(false);
  Log(LogInfo, "A.cpp", 1, "late");
  EXPECT_EQ(LoggingFileHandler::Queue().Size(), 0u);
}

}  // namespace

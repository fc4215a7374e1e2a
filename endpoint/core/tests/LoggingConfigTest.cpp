#include "LoggingConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogHandlers.h"
#include "LoggingFile.h"
#include "LoggingWriter.h"
#include "support/ScratchDir.h"

namespace {

// How many handlers serve each level.
std::vector<int> Counts() {
  std::vector<int> counts;
  for (int32_t level = 0; level < kLogLevelCount; ++level) counts.push_back(Log::HandlerCount(level));
  return counts;
}

// Messages that reach the file handler, one per level from 0 to 8.
std::vector<int32_t> LevelsReachingTheFile() {
  LoggingFileHandler::Queue().Reset();
  for (int32_t level = 0; level < kLogLevelCount; ++level) {
    Log::PrintMessage(level, "Probe.cpp", 1, "probe");
  }
  std::vector<LogRecordPtr> records;
  LoggingFileHandler::Queue().TryPopMany(records, 100);
  std::vector<int32_t> levels;
  for (const auto& record : records) levels.push_back(record->level);
  return levels;
}

class LoggingConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::RemoveAllHandlers();
    Logging::SetLogDirectory(dir / "log");
    ASSERT_EQ(Apply({}), StatusCode::Success);
  }
  void TearDown() override {
    LoggingWriter::Instance().CloseFile();
    Logging::SetLogDirectory("");
    Apply({});
    LoggingFileHandler::Queue().Reset();
  }

  StatusCode Apply(const LoggingConfig& config) { return Logging::Configure(config, message); }

  ScratchDir dir;
  std::string message;
};

TEST_F(LoggingConfigTest, NamesAndLevelsAreTakenInAnyCase) {
  ASSERT_EQ(Apply({{"FILE", "INFO"}}), StatusCode::Success);
  EXPECT_EQ(message, "Successfully configured logging");
  EXPECT_EQ(Logging::GetAppliedConfig(), (LoggingConfig{{"file", "info"}}));
  EXPECT_EQ(LevelsReachingTheFile(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Logging::GetFileLevel(), LogInfo);
}

TEST_F(LoggingConfigTest, NamesThatMeetAfterLowerCasingAreMerged) {
  // "File" sorts before "file", so the lower-case entry comes later and wins.
  ASSERT_EQ(Apply({{"File", "error"}, {"file", "debug"}}), StatusCode::Success);
  EXPECT_EQ(Logging::GetAppliedConfig(), (LoggingConfig{{"file", "debug"}}));
}

TEST_F(LoggingConfigTest, AnInvalidEntryChangesNothing) {
  ASSERT_EQ(Apply({{"file", "warning"}}), StatusCode::Success);
  const auto before = Counts();
  struct Case {
    LoggingConfig config;
    const char* debugLine;
  };
  for (const Case& c : {Case{{{"stdout", "bogus"}}, "bogus is not a valid log level."},
                        Case{{{"console", "info"}}, "console is not a valid log handler."},
                        Case{{{"file", "info"}, {"stdout", "Bogus"}},
                             "bogus is not a valid log level."}}) {
    SCOPED_TRACE(c.debugLine);
    Log::AddHandler(LogDebug, &Logging::StderrHandler);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Apply(c.config), StatusCode::InvalidParameter);
    const std::string written = testing::internal::GetCapturedStderr();
    Log::RemoveHandler(LogDebug, &Logging::StderrHandler);
    EXPECT_EQ(message, "Failed to configure logging");
    EXPECT_NE(written.find(c.debugLine), std::string::npos) << written;
    EXPECT_EQ(Counts(), before);
    EXPECT_EQ(Logging::GetAppliedConfig(), (LoggingConfig{{"file", "warning"}}));
  }
}

TEST_F(LoggingConfigTest, EveryConfigurationReplacesTheWholeOfThePreviousOne) {
  ASSERT_EQ(Apply({{"stdout", "debug"}, {"file", "info"}}), StatusCode::Success);
  EXPECT_EQ(Counts(), (std::vector<int>{2, 2, 2, 2, 2, 2, 2, 1, 0}));
  ASSERT_EQ(Apply({{"file", "warning"}}), StatusCode::Success);
  EXPECT_EQ(Counts(), (std::vector<int>{1, 1, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(LevelsReachingTheFile(), (std::vector<int32_t>{0, 1, 2, 3, 4}));

  ASSERT_EQ(Apply({}), StatusCode::Success);
  EXPECT_EQ(message, "Successfully configured logging");
  EXPECT_EQ(Counts(), std::vector<int>(kLogLevelCount, 0));
  EXPECT_TRUE(Logging::GetAppliedConfig().empty());
  EXPECT_EQ(Logging::GetFileLevel(), -1);
}

TEST_F(LoggingConfigTest, AFullLogDirectoryDropsTheFileHandler) {
  ASSERT_EQ(Apply({{"file", "info"}, {"stderr", "error"}}), StatusCode::Success);
  // The file the writer has open is the one thing the clean-up cannot take away.
  LoggingWriter& writer = LoggingWriter::Instance();
  ASSERT_EQ(writer.StartUp(dir / "log"), StatusCode::Success);
  writer.WriteRecords({std::make_shared<LogRecord>()});
  ASSERT_EQ(truncate(writer.CurrentFile().c_str(), Logging::kDirectoryLimit), 0);

  EXPECT_EQ(Apply({{"file", "trace"}, {"stderr", "error"}}), StatusCode::FeatureIsDisabled);
  EXPECT_EQ(message, "Disabled file logging because maximum limit was reached");
  EXPECT_TRUE(Logging::IsOverLimit());
  EXPECT_EQ(Logging::GetAppliedConfig(), (LoggingConfig{{"stderr", "error"}}));
  EXPECT_EQ(Counts(), (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Logging::GetFileLevel(), -1);
  // While over the limit the handler queues nothing, even when called directly.
  Log::AddHandler(LogInfo, &LoggingFileHandler::Write);
  EXPECT_TRUE(LevelsReachingTheFile().empty());
  Log::RemoveHandler(LogInfo, &LoggingFileHandler::Write);

  ASSERT_EQ(truncate(writer.CurrentFile().c_str(), 100), 0);
  EXPECT_EQ(Apply({{"file", "trace"}}), StatusCode::Success);
  EXPECT_FALSE(Logging::IsOverLimit());
  EXPECT_EQ(Logging::GetFileLevel(), LogTrace);
}

TEST_F(LoggingConfigTest, HandlersAndLevelsByName) {
  struct HandlerCase {
    const char* name;
    LogHandler expected;
  };
  for (const HandlerCase& c : {HandlerCase{"stdout", &Logging::StdoutHandler},
                               HandlerCase{"StdErr", &Logging::StderrHandler},
                               HandlerCase{"SYSLOG", &Logging::SyslogHandler},
                               HandlerCase{"file", &LoggingFileHandler::Write},
                               HandlerCase{"console", nullptr}, HandlerCase{"", nullptr}}) {
    SCOPED_TRACE(c.name);
    LogHandler handler = nullptr;
    EXPECT_EQ(Logging::GetHandler(c.name, handler),
              c.expected ? StatusCode::Success : StatusCode::InvalidParameter);
    EXPECT_EQ(handler, c.expected);
  }
  LogHandler taken = &Logging::StdoutHandler;
  EXPECT_EQ(Logging::GetHandler("stderr", taken), StatusCode::InvalidParameter);
  EXPECT_EQ(taken, &Logging::StdoutHandler);

  struct LevelCase {
    const char* text;
    int32_t expected;
  };
  for (const LevelCase& c : {LevelCase{"emergency", 0}, LevelCase{"Alert", 1},
                             LevelCase{"CRITICAL", 2}, LevelCase{"error", 3},
                             LevelCase{"warning", 4}, LevelCase{"notice", 5}, LevelCase{"info", 6},
                             LevelCase{"debug", 7}, LevelCase{"trace", 8}, LevelCase{"", -1},
                             LevelCase{"warn", -1}}) {
    SCOPED_TRACE(c.text);
    int32_t level = -1;
    EXPECT_EQ(Logging::ParseLevel(c.text, level),
              c.expected >= 0 ? StatusCode::Success : StatusCode::InvalidParameter);
    EXPECT_EQ(level, c.expected);
  }
}

TEST_F(LoggingConfigTest, CommandLineOptions) {
  Logging::ConfigureFromCommandLine("STDOUT", "Warning");
  EXPECT_EQ(Counts(), (std::vector<int>{1, 1, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(Logging::GetAppliedConfig(), (LoggingConfig{{"stdout", "warning"}}));

  struct Case {
    const char* destination;
    const char* level;
    const char* error;
  };
  for (const Case& c : {Case{"console", "info", "Error: Invalid log destination: console\n"},
                        Case{"file", "loud", "Error: Invalid log level:  loud\n"},
                        Case{"", "loud", ""}}) {
    SCOPED_TRACE(c.destination);
    testing::internal::CaptureStderr();
    Logging::ConfigureFromCommandLine(c.destination, c.level);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
    EXPECT_EQ(Logging::GetAppliedConfig(), (LoggingConfig{{"stdout", "warning"}}));
  }
}

}  // namespace

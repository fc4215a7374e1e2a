#include "Logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Condition.h"
#include "InstallPaths.h"
#include "Log.h"
#include "LoggingFile.h"
#include "LoggingWriter.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "PolicyTestSupport.h"
#include "Thread.h"
#include "Value.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "support/TextLines.h"

namespace {

const char* storedPolicy = nullptr;

StatusCode LoadStored(Value::Map& document) {
  if (storedPolicy == nullptr) return StatusCode::NotFound;
  return document.ParseJson(storedPolicy, false);
}

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class LoggingComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::RemoveAllHandlers();
    InstallLib::SetInstallRoot(dir.Path());
    Logging::SetStoredConfigLoader(&LoadStored);
    storedPolicy = nullptr;
  }
  void TearDown() override {
    Logging::Stop();
    std::string message;
    Logging::Configure({}, message);
    Logging::SetStoredConfigLoader(nullptr);
    Logging::SetProcessId(0);
    InstallLib::SetInstallRoot("");
  }

  std::string LogFile() const { return dir / "state/log/endpoint-000000.log"; }

  ScratchDir dir;
};

TEST_F(LoggingComponentTest, WritesValidJsonLinesToTheStateFoldersLogDirectory) {
  ASSERT_EQ(Logging::Start(), StatusCode::Success);
  EXPECT_EQ(Logging::GetAppliedConfig(), (LoggingConfig{{"file", "info"}}));
  NV_LOG(LogInfo, "hello %d", 5);
  NV_LOG(LogDebug, "not at this level");
  Logging::Stop();

  EXPECT_EQ(ModeOf(dir / "state/log"), 0700u);
  EXPECT_EQ(ModeOf(LogFile()), 0600u);
  const auto lines = ReadLines(LogFile());
  ASSERT_FALSE(lines.empty());
  bool banner = false;
  bool hello = false;
  for (const std::string& line : lines) {
    Value::Map record;
    ASSERT_EQ(record.ParseJson(line, false), StatusCode::Success) << line;
    std::string message;
    std::string level;
    int64_t pid = 0;
    ASSERT_EQ(record.GetString("message", message), StatusCode::Success);
    ASSERT_EQ(record.GetAtPath("log.level", level), StatusCode::Success);
    ASSERT_EQ(record.GetAtPath("process.pid", pid), StatusCode::Success);
    EXPECT_EQ(level, "info");
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(message.find("not at this level"), std::string::npos);
    banner |= message.find("Logging.cpp:") == 0 && message.find("Zivededi info: ") != std::string::npos;
    if (message.find("hello 5") != std::string::npos) {
      hello = true;
      EXPECT_EQ(message.rfind("LoggingComponentTest.cpp:", 0), 0u) << message;
    }
  }
  EXPECT_TRUE(banner);
  EXPECT_TRUE(hello);
}

TEST_F(LoggingComponentTest, TheStoredLoggingSectionReplacesTheDefault) {
  struct Case {
    const char* stored;
    LoggingConfig expected;
  };
  const Case cases[] = {
      {nullptr, {{"file", "info"}}},
      {R"({"inputs":[{"policy":{"linux":{}}}]})", {{"file", "info"}}},
      {R"({"inputs":[{"policy":{"linux":{"advanced":{"logging":{"stderr":"error"}}}}}]})",
       {{"stderr", "error"}}},
      {R"({"hubrik":{"agent":{"logging":{"level":"warning"}}}})", {{"file", "warning"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "nothing stored");
    storedPolicy = c.stored;
    ASSERT_EQ(Logging::Start(), StatusCode::Success);
    EXPECT_EQ(Logging::GetAppliedConfig(), c.expected);
    Logging::Stop();
  }
}

TEST_F(LoggingComponentTest, EachStartAppliesTheDefaultOverTheCommandLinesChoice) {
  Logging::ConfigureFromCommandLine("stdout", "debug");
  EXPECT_EQ(Logging::GetAppliedConfig(), (LoggingConfig{{"stdout", "debug"}}));
  ASSERT_EQ(Logging::Start(), StatusCode::Success);
  EXPECT_EQ(Logging::GetAppliedConfig(), (LoggingConfig{{"file", "info"}}));
  std::string message;
  ASSERT_EQ(Logging::Configure({{"stderr", "error"}}, message), StatusCode::Success);
  Logging::Stop();
  ASSERT_EQ(Logging::Start(), StatusCode::Success);
  EXPECT_EQ(Logging::GetAppliedConfig(), (LoggingConfig{{"file", "info"}}));
}

TEST_F(LoggingComponentTest, RecordsQueuedBeforeTheStartAreWrittenOnceItRuns) {
  LoggingFileHandler::Queue().Reset();
  Log::AddHandler(LogNotice, &LoggingFileHandler::Write);
  NV_LOG(LogNotice, "queued before the start");
  Log::RemoveHandler(LogNotice, &LoggingFileHandler::Write);
  ASSERT_EQ(Logging::Start(), StatusCode::Success);
  Logging::Stop();
  const std::string text = ReadWhole(LogFile());
  EXPECT_NE(text.find("queued before the start"), std::string::npos);
}

TEST_F(LoggingComponentTest, TheWatcherHasThePolicyAppliedWhenTheDirectoryCrossesTheLimit) {
  ASSERT_EQ(Logging::Start(), StatusCode::Success);
  Value::Map policy;
  ASSERT_EQ(policy.ParseJson(R"({"hubrik":{"agent":{"logging":{"level":"info"}}}})", false),
            StatusCode::Success);
  Value::Map response;
  PolicyTestSupport::ResetCore();
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &Logging::OnPolicy),
            StatusCode::Success);
  PolicyTestSupport::SignAndApply(policy, response);
  ASSERT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureLogging), "success");
  NV_LOG(LogInfo, "opens the file");
  ASSERT_TRUE(WaitUntil([&] { return !LoggingWriter::Instance().CurrentFile().empty() &&
                                     ReadWhole(LogFile()).find("opens the file") !=
                                         std::string::npos; }));

  LogCapture capture({LogWarning});
  WaitEvent wake;
  Thread watcher("LoggingLimitThread");
  ASSERT_EQ(watcher.Start(&Logging::DirectoryWatcherMain, &wake), StatusCode::Success);

  // The file being written cannot be cleaned away, so the directory stays over the limit.
  ASSERT_EQ(truncate(LogFile().c_str(), Logging::kDirectoryLimit), 0);
  wake.Signal();
  EXPECT_TRUE(WaitUntil([] { return Logging::IsOverLimit(); }));
  EXPECT_EQ(Logging::GetAppliedConfig(), LoggingConfig{});
  EXPECT_EQ(capture.Count("Log directory transitioned to over limit from not over limit"), 1u);

  ASSERT_EQ(truncate(LogFile().c_str(), 0), 0);
  wake.Signal();
  EXPECT_TRUE(WaitUntil([] { return !Logging::IsOverLimit(); }));
  EXPECT_EQ(Logging::GetAppliedConfig(), (LoggingConfig{{"file", "info"}}));
  EXPECT_EQ(capture.Count("Log directory transitioned to not over limit from over limit"), 1u);

  wake.SignalStop();
  EXPECT_EQ(watcher.Join(), StatusCode::Success);
}

// Each application of a policy installs the handlers and levels its logging section names.
TEST_F(LoggingComponentTest, EachAppliedPolicySetsTheHandlerLevels) {
  struct Step {
    const char* name;
    const char* policy;
    const char* status;
    LoggingConfig applied;
    int32_t fileLevel;
  };
  const Step steps[] = {
      {"agent level and an advanced handler",
       R"({"hubrik":{"agent":{"logging":{"level":"debug"}}},"inputs":[{"policy":{"linux":{
           "advanced":{"logging":{"stderr":"Error","syslog":"OFF"}}}}}]})",
       "success", {{"file", "debug"}, {"stderr", "error"}}, LogDebug},
      {"the file key wins", R"({"hubrik":{"agent":{"logging":{"level":"debug"}}},"inputs":[{
           "policy":{"linux":{"advanced":{"logging":{"file":"Warning"}}}}}]})",
       "success", {{"file", "warning"}}, LogWarning},
      {"a number is no level, the handlers stay",
       R"({"inputs":[{"policy":{"linux":{"advanced":{"logging":{"file":7}}}}}]})", "failure",
       {{"file", "warning"}}, LogWarning},
      {"no logging keys stop every handler", R"({"inputs":[{"policy":{"linux":{}}}]})",
       "success", {}, -1},
  };
  PolicyTestSupport::ResetCore();
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &Logging::OnPolicy),
            StatusCode::Success);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Value::Map policy;
    ASSERT_EQ(policy.ParseJson(step.policy, false), StatusCode::Success);
    Value::Map applied;
    PolicyTestSupport::SignAndApply(policy, applied);
    EXPECT_EQ(PolicyResponse::GetActionStatus(applied, PolicyAction::ConfigureLogging),
              step.status);
    EXPECT_EQ(Logging::GetAppliedConfig(), step.applied);
    EXPECT_EQ(Logging::GetFileLevel(), step.fileLevel);
  }
  PolicyTestSupport::ResetCore();
}

}  // namespace

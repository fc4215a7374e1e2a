#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Options.h"
#include "Value.h"

namespace {

// An existing file for the path checks of install.
class OptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/optionsXXXXXX";
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    file_ = name;
  }
  void TearDown() override { std::remove(file_.c_str()); }

  // Expands "$F" to the existing file.
  std::vector<std::string> Words(std::vector<std::string> words) const {
    for (std::string& word : words) {
      if (word == "$F") word = file_;
    }
    return words;
  }

  struct Outcome {
    StatusCode status;
    std::string error;
  };

  static Outcome Parse(const std::vector<std::string>& words, Options& options) {
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    StatusCode status =
        Options::ParseCommandLine(static_cast<int>(words.size()), argv.data(), options);
    return {status, testing::internal::GetCapturedStderr()};
  }

  std::string file_;
};

struct ErrorCase {
  std::vector<std::string> words;
  std::string message;
};

TEST_F(OptionsTest, UsageErrorsPrintTheirLineAndFailWithInvalidInput) {
  const ErrorCase cases[] = {
      {{"norvane-endpoint"}, "Error: Invalid command line\n"},
      {{"p", "bogus"}, "Error: Unknown command: bogus\n"},
      {{"p", "version", "--log"}, "Error: Missing log destination\n"},
      {{"p", "run", "-l"}, "Error: Missing log destination\n"},
      {{"p", "run", "--log-level"}, "Error: Missing log level\n"},
      {{"p", "version", "-L", "x"}, "Error: Unknown option for version command: -L\n"},
      {{"p", "run", "x"}, "Error: Unknown option for run command: x\n"},
      {{"p", "verify", "--log", "stdout", "y"}, "Error: Unknown option for verify command: y\n"},
      {{"p", "diagnostics", "z"}, "Error: Unknown option for diagnostics command: z\n"},
      {{"p", "inspect", "--raw"}, "Error: Unknown option for inspect command: --raw\n"},
      {{"p", "stop", "--now"}, "Error: Unknown option for stop command: --now\n"},
      {{"p", "test"}, "Error: test command requires a suboption\n"},
      {{"p", "test", "qa", "output"}, "Error: test command requires a suboption\n"},
      {{"p", "test", "input"}, "Error: Unknown option for test command: input\n"},
      {{"p", "send"}, "Error: send command requires a suboption\n"},
      {{"p", "send", "events"}, "Error: Unknown option for send command: events\n"},
      {{"p", "test", "output", "-v"}, "Error: Unknown option for test output command: -v\n"},
      {{"p", "send", "metadata", "-v"}, "Error: Unknown option for test output command: -v\n"},
      {{"p", "status", "--bogus", "qa", "x=1"},
       "Error: Unknown option for status command: --bogus\n"},
      {{"p", "status", "--output"}, "Error: Missing status output value\n"},
      {{"p", "status", "--output", "JSON"},
       "Error: Unknown output mode option for status command: JSON\n"},
      {{"p", "install", "--resources"}, "Error: Missing install resources zip\n"},
      {{"p", "install", "--resources", "$F", "--resources", "/no/such/b.zip"},
       "Error: Multiple resources provided\n"},
      {{"p", "install", "--resources", "/no/such/a.zip"}, "Error: Invalid install resources zip\n"},
      {{"p", "install", "--resources", "$F", "--initial-config"},
       "Error: Missing initial config yaml\n"},
      {{"p", "install", "--initial-config", "$F", "--initial-config", "$F"},
       "Error: Multiple initial configs provided\n"},
      {{"p", "install", "--initial-config", "/no/such.yaml"}, "Error: Invalid initial config yaml\n"},
      {{"p", "install", "--resources", "$F", "--force"},
       "Error: Unknown option for install command: --force\n"},
      {{"p", "install"}, "Error: --resources argument is missing\n"},
      {{"p", "install", "--upgrade"}, "Error: --resources argument is missing\n"},
      {{"p", "uninstall", "--all"}, "Error: Unknown option for uninstall command: --all\n"},
      {{"p", "memorydump", "--timeout"}, "Error: Missing timeout(sec) value\n"},
      {{"p", "memorydump", "--timeout", "060"}, "Error: Timeout must be integer in seconds\n"},
      {{"p", "memorydump", "--timeout", "1e3"}, "Error: Timeout must be integer in seconds\n"},
      {{"p", "memorydump", "--timeout", "-5"}, "Error: Timeout must be integer in seconds\n"},
      {{"p", "memorydump", "--timeout", ""}, "Error: Timeout must be integer in seconds\n"},
      {{"p", "memorydump", "--timeout", "1801"},
       "Error: Timeout cannot be greater than 1800 seconds\n"},
      // 18446744073709552 s times 1000 wraps to 384 ms in 64 bits; still too many seconds.
      {{"p", "memorydump", "--timeout", "18446744073709552"},
       "Error: Timeout cannot be greater than 1800 seconds\n"},
      {{"p", "memorydump", "--timeout", "59"}, "Error: Timeout cannot be less than 60 seconds\n"},
      {{"p", "memorydump", "--zip"}, "Error: Unknown option for memorydump command: --zip\n"},
      {{"p", "top", "--limit"}, "Error: Missing screen refresh count limit value\n"},
      {{"p", "top", "--limit", "ten"}, "Error: Screen refresh count limit must be integer\n"},
      {{"p", "top", "--interval"}, "Error: Missing update interval value\n"},
      {{"p", "top", "--interval", "+5"}, "Error: Update interval value must be integer\n"},
      {{"p", "top", "--interval", "0"},
       "Error: Update interval value must be in range 1 - 60 seconds\n"},
      {{"p", "top", "--interval", "61"},
       "Error: Update interval value must be in range 1 - 60 seconds\n"},
      {{"p", "top", "--sort"}, "Error: Unknown option for top command: --sort\n"},
      // A program or a command word spelt "qa" is no qa block.
      {{"qa", "bogus"}, "Error: Unknown command: bogus\n"},
      {{"p", "qa", "x=1"}, "Error: Unknown command: qa\n"},
  };
  for (const ErrorCase& c : cases) {
    std::vector<std::string> words = Words(c.words);
    SCOPED_TRACE(testing::PrintToString(words));
    Options options;
    Outcome outcome = Parse(words, options);
    EXPECT_EQ(outcome.status, StatusCode::InvalidInput);
    EXPECT_EQ(outcome.error, c.message);
  }
}

TEST_F(OptionsTest, NullVectorIsAnInvalidParameterWithoutMessage) {
  Options options;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Options::ParseCommandLine(3, nullptr, options), StatusCode::InvalidParameter);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(OptionsTest, CommandWordsIgnoreCase) {
  const struct {
    std::vector<std::string> words;
    Options::Command command;
  } cases[] = {
      {{"p", "VERSION"}, Options::Version},
      {{"p", "Help"}, Options::Help},
      {{"p", "-H"}, Options::Help},
      {{"p", "/?"}, Options::Help},
      {{"p", "--HELP", "whatever", "--log"}, Options::Help},
      {{"p", "RuN"}, Options::Run},
      {{"p", "verify"}, Options::Verify},
      {{"p", "diagnostics"}, Options::Diagnostics},
      {{"p", "inspect"}, Options::Inspect},
      {{"p", "stop"}, Options::Stop},
      {{"p", "Test", "OUTPUT"}, Options::TestOutput},
      {{"p", "send", "Metadata", "--log", "stdout"}, Options::SendMetadata},
      {{"p", "status"}, Options::Status},
      {{"p", "top"}, Options::Top},
      {{"p", "memorydump"}, Options::MemoryDump},
      {{"p", "uninstall"}, Options::Uninstall},
      {{"p", "uninstall", "--rollback"}, Options::UninstallRollback},
      {{"p", "uninstall", "--CLEANUP"}, Options::UninstallCleanup},
      {{"p", "uninstall", "--cleanup", "--keepstate"}, Options::UninstallKeepState},
      {{"p", "uninstall", "--keepstate", "--rollback"}, Options::UninstallRollback},
      {{"p", "install", "--resources", "$F"}, Options::Install},
      {{"p", "install", "--Upgrade", "--resources", "$F"}, Options::Upgrade},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = Words(c.words);
    SCOPED_TRACE(testing::PrintToString(words));
    Options options;
    Outcome outcome = Parse(words, options);
    EXPECT_EQ(outcome.status, StatusCode::Success);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(options.command, c.command);
  }
}

TEST_F(OptionsTest, CommonOptionsTakeAnyValueAndTheLastOneWins) {
  Options options;
  ASSERT_EQ(Parse({"p", "run", "--LOG", "file", "-l", "stdout", "--log-level", "info"}, options)
                .status,
            StatusCode::Success);
  EXPECT_EQ(options.logDestination, "stdout");
  EXPECT_EQ(options.logLevel, "info");
  EXPECT_TRUE(options.logLevelGiven);

  Options unchecked;
  ASSERT_EQ(Parse({"p", "version", "--log", "--log-level"}, unchecked).status, StatusCode::Success);
  EXPECT_EQ(unchecked.logDestination, "--log-level");
  EXPECT_EQ(unchecked.logLevel, "debug");
  EXPECT_FALSE(unchecked.logLevelGiven);
}

TEST_F(OptionsTest, InstallFields) {
  Options options;
  ASSERT_EQ(Parse(Words({"p", "install", "--initial-config", "$F", "--no-system-services",
                         "--resources", "$F", "--log", "stderr"}),
                  options)
                .status,
            StatusCode::Success);
  EXPECT_EQ(options.command, Options::Install);
  EXPECT_EQ(options.resourcesZip, file_);
  EXPECT_EQ(options.initialConfig, file_);
  EXPECT_FALSE(options.installSystemServices);
  EXPECT_EQ(options.logDestination, "stderr");

  // The record keeps what was stored before the error.
  Options failed;
  Parse({"p", "install", "--resources", "/no/such.zip"}, failed);
  EXPECT_EQ(failed.resourcesZip, "/no/such.zip");
}

TEST_F(OptionsTest, MemoryDumpTimeoutInMilliseconds) {
  const struct {
    std::vector<std::string> words;
    uint64_t timeoutMs;
    bool compress;
  } cases[] = {
      {{"p", "memorydump"}, 60000, false},
      {{"p", "memorydump", "--timeout", "60"}, 60000, false},
      {{"p", "memorydump", "--TIMEOUT", "1800", "--compress"}, 1800000, true},
      {{"p", "memorydump", "--compress", "--timeout", "600"}, 600000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Options options;
    EXPECT_EQ(Parse(c.words, options).status, StatusCode::Success);
    EXPECT_EQ(options.dumpTimeoutMs, c.timeoutMs);
    EXPECT_EQ(options.compressDump, c.compress);
  }
}

TEST_F(OptionsTest, TopFields) {
  Options options;
  ASSERT_EQ(Parse({"p", "top", "--raw-headers", "--RAW", "--normalized", "--limit", "0",
                   "--interval", "60"},
                  options)
                .status,
            StatusCode::Success);
  EXPECT_TRUE(options.topRawHeaders);
  EXPECT_TRUE(options.topRaw);
  EXPECT_TRUE(options.topNormalized);
  EXPECT_EQ(options.topLimit, 0u);
  EXPECT_EQ(options.topInterval, 60u);

  Options defaults;
  ASSERT_EQ(Parse({"p", "top", "--limit", "6", "--interval", "1"}, defaults).status, 0);
  EXPECT_FALSE(defaults.topRaw || defaults.topRawHeaders || defaults.topNormalized);
  EXPECT_EQ(defaults.topLimit, 6u);
  EXPECT_EQ(defaults.topInterval, 1u);
}

TEST_F(OptionsTest, StatusOutputModes) {
  const struct {
    std::vector<std::string> words;
    Options::StatusOutput output;
  } cases[] = {
      {{"p", "status"}, Options::Human},
      {{"p", "status", "--output", "full"}, Options::Full},
      {{"p", "status", "--OUTPUT", "full", "--output", "json"}, Options::Json},
      {{"p", "status", "--output", "json", "--log", "stdout", "--output", "human"},
       Options::Human},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Options options;
    EXPECT_EQ(Parse(c.words, options).status, StatusCode::Success);
    EXPECT_EQ(options.statusOutput, c.output);
  }
}

TEST_F(OptionsTest, QaBlockBecomesJsonOfTexts) {
  const struct {
    std::vector<std::string> words;
    std::string json;
  } cases[] = {
      {{"p", "status"}, ""},
      {{"p", "status", "qa"}, "{}"},
      {{"p", "status", "QA", "timeout=45", "x=1", "flag"}, R"({"timeout":"30","x":"1"})"},
      {{"p", "status", "qa", "timeout=5"}, R"({"timeout":"5"})"},
      {{"p", "status", "qa", "timeout=30"}, R"({"timeout":"30"})"},
      {{"p", "status", "qa", "timeout=31"}, R"({"timeout":"30"})"},
      {{"p", "status", "qa", "timeout=abc"}, R"({"timeout":"abc"})"},
      // 4294968 s is 704 ms once multiplied in 32 bits; it is still far above the cap.
      {{"p", "status", "qa", "timeout=4294968"}, R"({"timeout":"30"})"},
      {{"p", "status", "qa", "Timeout=99"}, R"({"Timeout":"99"})"},
      {{"p", "status", "qa", "a=1", "a=2", "=empty", "b=c=d"},
       R"({"":"empty","a":"2","b":"c=d"})"},
      // Arguments from "qa" on are not options of the command.
      {{"p", "status", "--output", "json", "qa", "--bogus", "wait_for_agent=true"},
       R"({"wait_for_agent":"true"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Options options;
    EXPECT_EQ(Parse(c.words, options).status, StatusCode::Success);
    EXPECT_EQ(options.qaParameters, c.json);
    if (c.json.empty()) continue;
    Value::Map parsed;
    EXPECT_EQ(parsed.ParseJson(options.qaParameters), StatusCode::Success);
  }
}

TEST_F(OptionsTest, ParserEntryPoints) {
  Options options;
  bool consumed = true;
  int index = 1;
  const char* args[] = {"x", "--log-level", "info"};
  EXPECT_EQ(Options::ParseCommonOptions(consumed, index, 1, args, options),
            StatusCode::UnexpectedFailure);
  EXPECT_FALSE(consumed);
  EXPECT_EQ(Options::ParseCommonOptions(consumed, index, 3, args, options), 0);
  EXPECT_TRUE(consumed);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(options.logLevel, "info");
  index = 0;
  EXPECT_EQ(Options::ParseCommonOptions(consumed, index, 3, args, options), 0);
  EXPECT_FALSE(consumed);
  EXPECT_EQ(index, 0);

  EXPECT_EQ(Options::ParseInstallOptions(0, nullptr, options), StatusCode::InvalidParameter);
  EXPECT_EQ(Options::ParseUninstallOptions(0, nullptr, options), StatusCode::InvalidParameter);
  EXPECT_EQ(Options::ParseStopOptions(0, nullptr, options), StatusCode::InvalidParameter);
  EXPECT_EQ(Options::ParseMemoryDumpOptions(0, nullptr, options), StatusCode::InvalidParameter);
  EXPECT_EQ(Options::ParseTopOptions(0, nullptr, options), StatusCode::InvalidParameter);
  // With nothing to look at, only install still fails (for its missing resources).
  EXPECT_EQ(Options::ParseStopOptions(0, args, options), 0);
  EXPECT_EQ(Options::ParseTopOptions(-1, args, options), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Options::ParseInstallOptions(0, args, options), StatusCode::InvalidInput);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: --resources argument is missing\n");
}

}  // namespace

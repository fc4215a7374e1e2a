#include "EndUserNotification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Mutex.h"
#include "PolicyResponse.h"
#include "PolicySmallSections.h"
#include "Value.h"
#include "support/LogCapture.h"

namespace {

class RecordingSink : public SyslogSink {
 public:
  void Write(const std::string& message) override {
    ScopedLock locked(mutex_);
    lines_.push_back(message);
  }
  std::vector<std::string> Lines() {
    ScopedLock locked(mutex_);
    return lines_;
  }

 private:
  Mutex mutex_;
  std::vector<std::string> lines_;
};

class EndUserNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override { EndUserNotification::SetSink(sink_); }
  void TearDown() override {
    EndUserNotification::Stop();
    EndUserNotification::SetSink(nullptr);
  }
  void Configure(const EndUserNotificationConfig& config) {
    Value::Map response;
    ASSERT_EQ(EndUserNotification::Configure(&config, response), StatusCode::Success);
    EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureUserNotification),
              "success");
  }

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

using Request = EndUserNotification::Request;

EndUserNotificationConfig Config(bool malware = true, const UnicodeString& malwareText = "",
                                 bool behavior = true, const UnicodeString& behaviorText = "",
                                 bool memory = true, const UnicodeString& memoryText = "") {
  EndUserNotificationConfig config;
  config.malwareEnabled = malware;
  config.malwareMessage = malwareText;
  config.behaviorEnabled = behavior;
  config.behaviorMessage = behaviorText;
  config.memoryEnabled = memory;
  config.memoryMessage = memoryText;
  return config;
}

Request Make(int32_t kind, int32_t action, const std::string& path, const char* rule) {
  Request request;
  request.kind = kind;
  request.action = action;
  request.filePath = path;
  request.ruleName = UnicodeString(rule);
  return request;
}

TEST_F(EndUserNotificationTest, NothingIsShownBeforeAConfigurationOrWithoutASection) {
  EXPECT_EQ(EndUserNotification::Show(Make(2, 1, "/tmp/x", "")).value,
            StatusCode::RequestedFeatureIsNotConfigured);
  Configure(EndUserNotificationConfig{});
  Value::Map response;
  EXPECT_EQ(EndUserNotification::Configure(nullptr, response), StatusCode::Success);
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureUserNotification),
            "warning");
  EXPECT_EQ(EndUserNotification::Show(Make(2, 1, "/tmp/x", "")).value,
            StatusCode::RequestedFeatureIsNotConfigured);
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(EndUserNotificationTest, ShowTable) {
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "{action}";
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += "{FileName}";
  const struct Case {
    const char* name;
    EndUserNotificationConfig config;
    Request request;
    int32_t status;
    const char* line;  // nullptr: nothing written
  } cases[] = {
      {"default malware text", Config(), Make(2, 2, "/tmp/a/evil.bin", ""), 0,
       "Norvane Security prevented evil.bin"},
      {"placeholders in capitals", Config(true, "Blocked {FILENAME}: {Action}"),
       Make(2, 1, "/tmp/a/evil.bin", ""), 0, "Blocked evil.bin: detected"},
      {"no file path keeps the placeholder", Config(), Make(2, 1, "", ""), 0,
       "Norvane Security detected {filename}"},
      {"malware switched off", Config(false), Make(2, 1, "/x", ""), StatusCode::FeatureIsDisabled,
       nullptr},
      {"behaviour default text", Config(), Make(11, 1, "", "Suspicious Shell"), 0,
       "Norvane Security detected Suspicious Shell"},
      {"behaviour switched off", Config(true, "", false), Make(11, 1, "", "r"),
       StatusCode::FeatureIsDisabled, nullptr},
      {"memory switched off", Config(true, "", true, "", false), Make(12, 2, "/bin/x", "r"),
       StatusCode::FeatureIsDisabled, nullptr},
      {"memory with its template", Config(true, "", true, "", true, "{rule} in {filename} {action}"),
       Make(12, 2, "/usr/bin/x", "Trojan"), 0, "Trojan in x prevented"},
      {"isolated whatever the templates", Config(false, "m", false, "b", false, "y"), Make(10, 3, "/x", "r"), 0,
       "Your computer has been isolated from the network due to a potential security issue. "
       "Please contact your System Administrator."},
      {"released", Config(), Make(10, 4, "", ""), 0,
       "Your computer's network access has been restored. Please contact your System "
       "Administrator for details."},
      {"ten replacements at most", Config(true, UnicodeString(twelve.c_str())), Make(2, 2, "", ""),
       0,
       "preventedpreventedpreventedpreventedpreventedpreventedpreventedpreventedprevented"
       "prevented{action}{action}"},
      {"a file name holding {action} is replaced next", Config(), Make(2, 2, "/tmp/{action}.sh", ""),
       0, "Norvane Security prevented prevented.sh"},
      {"an eleventh file name stays", Config(true, UnicodeString(eleven.c_str())), Make(2, 1, "/a", ""), 0, "aaaaaaaaaa{FileName}"},
      {"a path ending in a slash", Config(), Make(2, 1, "/tmp/dir/", ""), 0,
       "Norvane Security detected /tmp/dir/"},
      {"kind 7", Config(), Make(7, 1, "/x", "r"), StatusCode::InvalidParameter, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.config);
    const size_t before = sink_->Lines().size();
    EXPECT_EQ(EndUserNotification::Show(c.request).value, c.status);
    const auto lines = sink_->Lines();
    if (c.line == nullptr) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), c.line);
    }
  }
}

TEST_F(EndUserNotificationTest, HostileNamesCannotForgeLogLines) {
  Configure(EndUserNotificationConfig{});
  LogCapture logs({LogInfo, LogError});
  const struct {
    Request request;
    const char* line;
  } cases[] = {
      {Make(2, 1, "/tmp/a\nJan 1 host sshd: Accepted\r.bin", ""),
       "Norvane Security detected a\\x0aJan 1 host sshd: Accepted\\x0d.bin"},
      {Make(11, 2, "", "rule\x1b[2J\x7f"), "Norvane Security prevented rule\\x1b[2J\\x7f"},
      {Make(11, 2, "", "bad\xff\xfeutf8"), "Norvane Security prevented bad\xef\xbf\xbd\xef\xbf\xbdutf8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndUserNotification::Show(c.request), StatusCode::Success);
    ASSERT_FALSE(sink_->Lines().empty());
    EXPECT_EQ(sink_->Lines().back(), c.line);
    EXPECT_EQ(logs.Count(std::string("Wrote syslog message: ") + c.line), 1u);
  }
  EXPECT_EQ(EndUserNotification::Show(Make(7, 1, "", "")), StatusCode::InvalidParameter);
  EXPECT_EQ(logs.Count("7 is not a valid alert type"), 1u);
}

TEST_F(EndUserNotificationTest, StartConfiguresFromThePolicyAndStopEndsTheThreadAtOnce) {
  ASSERT_EQ(EndUserNotification::Start(), StatusCode::Success);
  ASSERT_EQ(EndUserNotification::Start(), StatusCode::Success) << "a second start replaces the thread";
  EXPECT_TRUE(EndUserNotification::IsRunning());
  Value::Map policy;
  ASSERT_EQ(policy.ParseJson(R"({"inputs":[{"policy":{"linux":{"popup":{)"
                             R"("malware":{"enabled":false},)"
                             R"("behavior_protection":{"message":"Rule {rule}"}}}}}]})",
                             false),
            StatusCode::Success);
  Value::Map response;
  PolicyEndUserNotification section;
  ASSERT_EQ(section.Read(policy, response), StatusCode::Success);
  const EndUserNotificationConfig config = EndUserNotificationConfig::From(section);
  EXPECT_FALSE(config.malwareEnabled);
  EXPECT_TRUE(config.memoryEnabled);
  EXPECT_EQ(std::string(config.behaviorMessage.GetUtf8(true)), "Rule {rule}");
  ASSERT_EQ(EndUserNotification::Configure(&config, response), StatusCode::Success);
  EXPECT_EQ(EndUserNotification::Show(Make(11, 1, "", "R1")), StatusCode::Success);
  EXPECT_EQ(sink_->Lines().back(), "Rule R1");

  const auto started = std::chrono::steady_clock::now();
  EndUserNotification::Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  EXPECT_FALSE(EndUserNotification::IsRunning());
  EXPECT_EQ(EndUserNotification::Show(Make(11, 1, "", "R1")).value,
            StatusCode::RequestedFeatureIsNotConfigured);
}

}  // namespace

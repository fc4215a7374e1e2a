#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AlertDetails.h"
#include "Alerts.h"
#include "Cron.h"
#include "EndUserNotification.h"
#include "PolicyResponse.h"
#include "PolicyTestSupport.h"
#include "ProcessCache.h"
#include "Value.h"

namespace {

Value::Map Policy(const std::string& linuxJson) {
  Value::Map policy;
  EXPECT_EQ(policy.ParseJson(R"({"inputs":[{"policy":{"linux":)" + linuxJson + "}}]}", false),
            StatusCode::Success);
  return policy;
}

// The alerts component takes its section from a real application: memory protection asks for
// signatures that the empty artifact set cannot give.
TEST(AppliedPolicyTest, TheAlertsComponentLoadsWhatTheMemoryProtectionSectionAsksFor) {
  struct Case {
    const char* mode;
    const char* status;
    const char* message;
  };
  const Case cases[] = {
      {"off", "success", "No enabled features require memory scanning rules"},
      {"detect", "failure",
       "Production malware signatures not found; missing or invalid malware artifacts"},
  };
  ProcessCache cache(16, 16);
  AlertDetails::SetProcessCache(&cache);
  ASSERT_EQ(Cron::Create(), StatusCode::Success);
  PolicyTestSupport::ResetCore();
  ASSERT_EQ(Alerts::Start(), StatusCode::Success);
  for (const Case& c : cases) {
    Value::Map applied;
    PolicyTestSupport::SignAndApply(
        Policy(std::string(R"({"memory_protection":{"mode":")") + c.mode + R"("}})"), applied);
    EXPECT_EQ(PolicyResponse::GetActionStatus(applied, PolicyAction::ConfigureYaraRuleLoading),
              c.status)
        << c.mode;
    EXPECT_EQ(PolicyTestSupport::ActionMessage(applied, "configure_yara_rule_loading"), c.message)
        << c.mode;
  }
  Alerts::Stop();
  PolicyTestSupport::ResetCore();
  Cron::Delete();
  AlertDetails::SetProcessCache(nullptr);
}

class Lines : public SyslogSink {
 public:
  void Write(const std::string& message) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(message);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(AppliedPolicyTest, ThePopupsFollowTheAppliedSection) {
  auto sink = std::make_shared<Lines>();
  EndUserNotification::SetSink(sink);
  PolicyTestSupport::ResetCore();
  ASSERT_EQ(EndUserNotification::Start(), StatusCode::Success);
  Value::Map applied;
  PolicyTestSupport::SignAndApply(Policy(R"({"popup":{"malware":{"enabled":false},
      "behavior_protection":{"message":"Stopped by {rule}"}}})"),
                                  applied);
  EXPECT_EQ(PolicyResponse::GetActionStatus(applied, PolicyAction::ConfigureUserNotification),
            "success");
  EndUserNotification::Request behaviour;
  behaviour.kind = EndUserNotification::Behavior;
  behaviour.action = EndUserNotification::Detected;
  behaviour.ruleName = UnicodeString("R7");
  EXPECT_EQ(EndUserNotification::Show(behaviour), StatusCode::Success);
  EndUserNotification::Request malware;
  malware.kind = EndUserNotification::Malware;
  malware.action = EndUserNotification::Prevented;
  malware.filePath = "/tmp/x";
  EndUserNotification::Show(malware);
  EXPECT_EQ(sink->Get(), std::vector<std::string>{"Stopped by R7"}) << "the malware pop-up is off";
  EndUserNotification::Stop();
  EndUserNotification::SetSink(nullptr);
  PolicyTestSupport::ResetCore();
}

}  // namespace

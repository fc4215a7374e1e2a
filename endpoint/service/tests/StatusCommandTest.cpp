#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Condition.h"
#include "Entry.h"
#include "KDSUtilities.h"
#include "StatusCommand.h"
#include "Value.h"

namespace {

using ServiceCommsFunctions::HandleStatusWith;
using ServiceCommsFunctions::StatusSources;

constexpr int64_t kBoot = 1'700'000'000;

std::string At(int64_t seconds, uint64_t nanoseconds = 0) {
  return KDSUtilities::FormatTimestamp(seconds, nanoseconds);
}

// A service whose clock moves only while the handler waits on the stop event.
struct FakeService {
  bool testMode = true;
  bool connected = false;
  int connectAfterWaits = -1;
  int32_t pid = -1;
  std::string configText = "{}";
  std::string configTime = At(kBoot);
  StatusCode configStatus = StatusCode::Success;
  std::string responseJson;
  uint64_t durationMs = 0;
  uint64_t reloads = 0;
  int64_t clockMs = kBoot * 1000;
  int waits = 0;
  int configReads = 0;
  int stopAfterWaits = -1;

  StatusSources Sources() {
    StatusSources s;
    s.testModeActive = [this] { return testMode; };
    s.agentConnected = [this] {
      return connected || (connectAfterWaits >= 0 && waits >= connectAfterWaits);
    };
    s.agentPid = [this] { return pid; };
    s.storedResponse = [this] {
      PolicyConfig::StoredPolicyResponse stored;
      if (!responseJson.empty()) stored.document.ParseJson(responseJson, false);
      stored.durationMs = durationMs;
      stored.sameVersionCount = reloads;
      return stored;
    };
    s.readConfig = [this](std::string& text, std::string& time) {
      ++configReads;
      text = configText;
      time = configTime;
      return configStatus;
    };
    s.wakeManifestMonitor = [](int64_t& seconds, uint64_t& nanoseconds) {
      seconds = kBoot + 7;
      nanoseconds = 250'000'000;
    };
    s.nowSeconds = [this] { return clockMs / 1000; };
    s.waitStop = [this](uint32_t ms) {
      ++waits;
      clockMs += ms;
    };
    s.stopped = [this] { return stopAfterWaits >= 0 && waits >= stopAfterWaits; };
    return s;
  }

  StatusCode Ask(const std::string& request, Value::Map& reply) {
    std::string text;
    const StatusCode status = HandleStatusWith(Sources(), request, text);
    EXPECT_EQ(reply.ParseJson(text, false), StatusCode::Success) << text;
    return status;
  }
};

std::string Response(int64_t stampSeconds, const std::string& version,
                     const std::string& endpointVersion) {
  return "{\"@timestamp\":\"" + At(stampSeconds) +
         "\",\"Zivededi\":{\"policy\":{\"applied\":{\"version\":\"" + version +
         "\",\"endpoint_policy_version\":\"" + endpointVersion + "\",\"status\":\"success\"}}}}";
}

const char* kConfig =
    "{\"revision\":\"4\",\"inputs\":[{\"revision\":\"9\",\"output\":{\"api_key\":\"hunter2\"}}]}";

std::string Text(const Value::Map& map, const char* path) {
  std::string out;
  Entry::GetStringAtPath(map, path, out);
  return out;
}

bool Has(const Value::Map& map, const char* key) { return map.Contains(key); }

TEST(StatusCommand, PlainStatusBeforeAnyPolicyOrAgent) {
  for (const bool testMode : {false, true}) {
    FakeService service;
    service.testMode = testMode;
    Value::Map reply;
    ASSERT_EQ(service.Ask("", reply), StatusCode::Success);
    uint32_t pid = 0;
    EXPECT_EQ(reply.GetU32("agent_pid", pid), StatusCode::Success);
    EXPECT_EQ(pid, 4294967295u);
    bool connected = true;
    EXPECT_EQ(reply.GetBool("agent_connected", connected), StatusCode::Success);
    EXPECT_FALSE(connected);
    Value::Map response;
    ASSERT_EQ(reply.GetMap("policy_response", response), StatusCode::Success);
    EXPECT_TRUE(response.IsEmpty());
    const std::string commit = Text(reply, "endpoint_commit");
    EXPECT_EQ(commit.size(), 40u);
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
    EXPECT_FALSE(Text(reply, "endpoint_version").empty());
    EXPECT_FALSE(Has(reply, "qa_response"));
  }
}

TEST(StatusCommand, APayloadWhileTestModeIsOffGetsThePlainStatus) {
  FakeService service;
  service.responseJson = Response(kBoot, "4", "9");
  service.pid = 321;
  service.connected = true;
  std::string plain, withPayload;
  ASSERT_EQ(HandleStatusWith(service.Sources(), "", plain), StatusCode::Success);
  service.testMode = false;
  ASSERT_EQ(HandleStatusWith(service.Sources(), "{\"cmd\":\"wake_mm\"}", withPayload),
            StatusCode::Success);
  EXPECT_EQ(withPayload, plain);
  EXPECT_NE(plain.find("\"agent_pid\":321"), std::string::npos) << plain;
  EXPECT_NE(plain.find("\"endpoint_policy_version\":\"9\""), std::string::npos) << plain;
}

TEST(StatusCommand, TestModeRequestsThatAreNotUnderstood) {
  const struct {
    const char* request;
    const char* error;
  } cases[] = {
      {"not json", "Failed to parse input data"},
      {"{\"cmd\":\"Policy_Response\"}", "Unknown cmd: Policy_Response"},
      {"{\"since\":\"x\"}", "Unknown cmd: "},
  };
  for (const auto& c : cases) {
    FakeService service;
    Value::Map reply;
    EXPECT_EQ(service.Ask(c.request, reply), StatusCode::Success) << c.request;
    EXPECT_EQ(Text(reply, "error"), c.error) << c.request;
    bool qa = false;
    EXPECT_EQ(reply.GetBool("qa_response", qa), StatusCode::Success);
    EXPECT_TRUE(qa);
    EXPECT_FALSE(Has(reply, "policy_response"));
  }
}

TEST(StatusCommand, WakeManifestMonitorAnswersItsTime) {
  FakeService service;
  Value::Map reply;
  ASSERT_EQ(service.Ask("{\"cmd\":\"wake_mm\"}", reply), StatusCode::Success);
  EXPECT_EQ(Text(reply, "last_wake"), At(kBoot + 7, 250'000'000));
  EXPECT_FALSE(Has(reply, "error"));
}

// A time-out that does not convert, or is not positive, allows exactly one pass of each stage.
TEST(StatusCommand, TimeoutsThatAllowOnePass) {
  for (const char* timeout : {"0", "abc", "-5", "007", ""}) {
    FakeService service;
    service.configText = kConfig;
    service.configTime = At(kBoot - 100);
    service.responseJson = Response(kBoot - 200, "4", "9");
    Value::Map reply;
    const std::string request = std::string("{\"cmd\":\"policy_response\",\"timeout\":\"") +
                                timeout + "\",\"since\":\"" + At(kBoot - 50) + "\"}";
    ASSERT_EQ(service.Ask(request, reply), StatusCode::Success) << timeout;
    EXPECT_EQ(service.waits, 0) << timeout;
    EXPECT_EQ(service.configReads, 1) << timeout;
    EXPECT_EQ(Text(reply, "error"),
              "endpoint did not receive a new policy nor reapply current policy before timeout")
        << timeout;
    bool stillTimedOut = false;
    EXPECT_EQ(reply.GetBool("cmd_action_timeout", stillTimedOut), StatusCode::Success);
    EXPECT_TRUE(stillTimedOut);
  }
}

TEST(StatusCommand, TheServiceCapsTheWaitAtThirtySeconds) {
  FakeService service;
  Value::Map reply;
  ASSERT_EQ(service.Ask("{\"cmd\":\"policy_response\",\"timeout\":\"100\","
                        "\"wait_for_agent\":\"true\"}",
                        reply),
            StatusCode::Success);
  EXPECT_EQ(Text(reply, "error"), "agent not connected");
  const int64_t waitedMs = service.clockMs - kBoot * 1000;
  EXPECT_GT(waitedMs, 30'000);
  EXPECT_LE(waitedMs, 31'500);
  EXPECT_FALSE(Has(reply, "agent_pid"));
}

TEST(StatusCommand, AgentWait) {
  const struct {
    const char* flag;
    int connectAfterWaits;
    int expectedWaits;
    bool connected;
  } cases[] = {
      {"true", 3, 3, true},
      {"True", 3, 0, false},
      {"1", 3, 0, false},
  };
  for (const auto& c : cases) {
    FakeService service;
    service.connectAfterWaits = c.connectAfterWaits;
    service.pid = 77;
    Value::Map reply;
    ASSERT_EQ(service.Ask(std::string("{\"cmd\":\"policy_response\",\"timeout\":\"10\","
                                      "\"wait_for_agent\":\"") +
                              c.flag + "\"}",
                          reply),
              StatusCode::Success);
    // Without the wait the times are watched for the rest of the time-out, not the agent.
    if (c.connected) {
      EXPECT_GE(service.waits, c.expectedWaits) << c.flag;
    }
    bool connected = !c.connected;
    EXPECT_EQ(reply.GetBool("agent_connected", connected), StatusCode::Success);
    EXPECT_EQ(connected, c.connected) << c.flag;
    uint32_t pid = 0;
    EXPECT_EQ(reply.GetU32("agent_pid", pid), StatusCode::Success) << c.flag;
    EXPECT_EQ(pid, 77u);
    EXPECT_NE(Text(reply, "error"), "agent not connected") << c.flag;
  }
}

TEST(StatusCommand, AConfigurationWrittenExactlyAtSinceIsNotNew) {
  FakeService service;
  service.configText = kConfig;
  service.configTime = At(kBoot - 5, 123);
  service.responseJson = Response(kBoot, "4", "9");
  Value::Map reply;
  ASSERT_EQ(service.Ask("{\"cmd\":\"policy_response\",\"timeout\":\"3\","
                        "\"wait_for_policy\":\"true\",\"since\":\"" +
                            At(kBoot - 5, 123) + "\"}",
                        reply),
            StatusCode::Success);
  EXPECT_GE(service.waits, 6);
  bool received = true;
  EXPECT_EQ(reply.GetBool("policy_received", received), StatusCode::Success);
  EXPECT_FALSE(received);
  EXPECT_FALSE(Has(reply, "error"));
  EXPECT_FALSE(Has(reply, "policy_response"));
}

TEST(StatusCommand, RevisionsThatDoNotMatchKeepItWaitingUntilTimeIsUp) {
  FakeService service;
  service.configText = kConfig;
  service.configTime = At(kBoot - 10);
  service.responseJson = Response(kBoot - 1, "4", "8");
  Value::Map reply;
  ASSERT_EQ(service.Ask("{\"cmd\":\"policy_response\",\"timeout\":\"2\","
                        "\"wait_for_policy\":\"true\",\"since\":\"" +
                            At(kBoot - 20) + "\"}",
                        reply),
            StatusCode::Success);
  EXPECT_GE(service.waits, 4);
  EXPECT_EQ(service.configReads, 1);
  EXPECT_EQ(Text(reply, "error"),
            "endpoint did not emit a policy response matching applied config revision before "
            "timeout");
  bool received = false;
  EXPECT_EQ(reply.GetBool("policy_received", received), StatusCode::Success);
  EXPECT_TRUE(received);
}

TEST(StatusCommand, AMatchingNewerResponseAnswersWithItAndARedactedConfiguration) {
  for (const bool waitForPolicy : {true, false}) {
    FakeService service;
    service.configText = kConfig;
    service.configTime = At(kBoot - 10);
    service.responseJson = Response(kBoot - 1, "4", "9");
    service.durationMs = 1234;
    service.reloads = 2;
    Value::Map reply;
    ASSERT_EQ(service.Ask(std::string("{\"cmd\":\"policy_response\",\"timeout\":\"5\",") +
                              "\"wait_for_policy\":\"" + (waitForPolicy ? "true" : "no") +
                              "\",\"since\":\"" + At(kBoot - 20) + "\",\"magic\":\"m\"}",
                          reply),
              StatusCode::Success);
    EXPECT_EQ(service.waits, 0);
    EXPECT_FALSE(Has(reply, "error")) << Text(reply, "error");
    bool timedOut = true;
    EXPECT_EQ(reply.GetBool("cmd_action_timeout", timedOut), StatusCode::Success);
    EXPECT_FALSE(timedOut);
    uint64_t duration = 0, reloads = 0;
    EXPECT_EQ(reply.GetU64("policy_application_duration_ms", duration), StatusCode::Success);
    EXPECT_EQ(duration, 1234u);
    EXPECT_EQ(reply.GetU64("policy_reload_count", reloads), StatusCode::Success);
    EXPECT_EQ(reloads, 2u);
    EXPECT_EQ(Text(reply, "policy_response.Zivededi.policy.applied.endpoint_policy_version"),
              "9");
    EXPECT_EQ(Text(reply, "policy.@timestamp"), At(kBoot - 10));
    EXPECT_EQ(Text(reply, "policy.inputs[0].revision"), "9");
    EXPECT_EQ(Text(reply, "policy.inputs[0].output.api_key"), "<REDACTED>");
  }
}

TEST(StatusCommand, ANewConfigurationNotAnsweredInTimeSaysHowLongItWasApplied) {
  FakeService service;
  service.configText = kConfig;
  service.configTime = At(kBoot - 10);
  service.responseJson = Response(kBoot - 30, "4", "9");
  Value::Map reply;
  ASSERT_EQ(service.Ask("{\"cmd\":\"policy_response\",\"timeout\":\"2\",\"since\":\"" +
                            At(kBoot - 20) + "\"}",
                        reply),
            StatusCode::Success);
  // Two seconds of polling and one more pass after the limit: 13 seconds since the write.
  EXPECT_EQ(Text(reply, "error"), "endpoint spent 13 seconds applying policy before timeout");
}

TEST(StatusCommand, AVaultThatCannotBeReadIsNamed) {
  for (const bool waitForPolicy : {true, false}) {
    FakeService service;
    service.configStatus = StatusCode::NotFound;
    Value::Map reply;
    ASSERT_EQ(service.Ask(std::string("{\"cmd\":\"policy_response\",\"timeout\":\"1\","
                                      "\"wait_for_policy\":\"") +
                              (waitForPolicy ? "true" : "false") + "\"}",
                          reply),
              StatusCode::Success);
    EXPECT_EQ(Text(reply, "error"),
              std::string("Failed to read config from vault: ") +
                  StatusCode::GetName(StatusCode::NotFound));
    bool received = true;
    EXPECT_EQ(reply.GetBool("policy_received", received), StatusCode::Success);
    EXPECT_FALSE(received);
  }
}

TEST(StatusCommand, AConfigurationThatIsNotJsonCountsAsAFailedRead) {
  FakeService service;
  service.configText = "{broken";
  Value::Map reply;
  ASSERT_EQ(service.Ask("{\"cmd\":\"policy_response\"}", reply), StatusCode::Success);
  EXPECT_EQ(Text(reply, "error").rfind("Failed to read config from vault: ", 0), 0u)
      << Text(reply, "error");
}

TEST(StatusCommand, StoppingDuringAWaitEndsTheRequest) {
  for (const char* request :
       {"{\"cmd\":\"policy_response\",\"timeout\":\"30\",\"wait_for_agent\":\"true\"}",
        "{\"cmd\":\"policy_response\",\"timeout\":\"30\",\"wait_for_policy\":\"true\"}",
        "{\"cmd\":\"policy_response\",\"timeout\":\"30\"}"}) {
    FakeService service;
    service.stopAfterWaits = 3;
    service.responseJson = Response(kBoot - 30, "4", "9");
    Value::Map reply;
    EXPECT_EQ(service.Ask(request, reply), StatusCode::ShuttingDown) << request;
    EXPECT_EQ(service.waits, 3) << request;
    EXPECT_EQ(Text(reply, "error"), "shutting down") << request;
  }
}

TEST(StatusCommand, ARealStopEventReleasesTheWaitWithinHalfASecond) {
  WaitEvent stop;
  FakeService service;
  StatusSources sources = service.Sources();
  sources.nowSeconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  sources.waitStop = [&stop](uint32_t ms) { stop.Wait(ms); };
  sources.stopped = [&stop] { return stop.IsStopped(); };
  std::atomic<std::chrono::steady_clock::time_point::rep> stoppedAt{0};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    stop.SignalStop();
  });
  std::string text;
  const StatusCode status = HandleStatusWith(
      sources, "{\"cmd\":\"policy_response\",\"timeout\":\"30\",\"wait_for_agent\":\"true\"}",
      text);
  const auto endedAt = std::chrono::steady_clock::now().time_since_epoch().count();
  stopper.join();
  EXPECT_EQ(status, StatusCode::ShuttingDown);
  const auto lagMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::duration(endedAt - stoppedAt.load()))
                         .count();
  EXPECT_LT(lagMs, 500);
  EXPECT_NE(text.find("shutting down"), std::string::npos) << text;
}

}  // namespace

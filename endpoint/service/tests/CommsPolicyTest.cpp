#include "CommsPolicy.h"

#include <gtest/gtest.h>

#include <string>

#include "Comms.h"
#include "Policy.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "PolicyTestSupport.h"
#include "ProxySettings.h"
#include "Value.h"
#include "support/ScratchDir.h"

namespace {

// The comms component takes its record from a real application of a signed policy.
class CommsPolicyTest : public testing::Test {
 protected:
  void SetUp() override {
    PolicyTestSupport::ResetCore();
    ASSERT_EQ(CommsPolicy::Register(&component_), StatusCode::Success);
  }
  void TearDown() override {
    Policy::Stop();
    PolicyConfig::SetHooks(PolicyHooks());
  }

  // Applies a policy whose root holds `output`; answers the recorded configure_output.
  std::string Apply(const std::string& output, std::string& message) {
    Value::Map document;
    EXPECT_EQ(document.ParseJson(R"({"revision":"3","hubrik":{"agent":{"id":"a"},"host":
        {"id":"h"}},"output":)" + output + R"(,"queue":{"mem":{"events":640,"flush":{
        "min_events":320,"timeout":"3s"}}},"inputs":[{"id":"p","name":"comms",
        "revision":"2","policy":{"linux":{"advanced":{"trovex":{"delay":1}}}}}]})",
                                 false),
              StatusCode::Success);
    Value::Map applied;
    PolicyTestSupport::SignAndApply(document, applied);
    message = PolicyTestSupport::ActionMessage(applied, "configure_output");
    return PolicyResponse::GetActionStatus(applied, PolicyAction::ConfigureOutput);
  }

  Comms::OutputState state_;
  Comms::Component component_{state_};
  ScratchDir dir_;
};

TEST_F(CommsPolicyTest, TheClientAndTheQueueFollowThePolicy) {
  const std::string path = dir_.Path() + "/documents.ndjson";
  std::string message;
  EXPECT_EQ(Apply(R"({"file":{"path":")" + path + R"("}})", message), "success");
  EXPECT_EQ(message, "Successfully configured output connection");
  std::shared_ptr<Comms::ClientIface> client = state_.Client();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Type(), Comms::OutputType::File);
  const Comms::BatchSettings batch = state_.Batch();
  EXPECT_EQ(batch.memEvents, 640u);
  EXPECT_EQ(batch.flushMinEvents, 320u);
  EXPECT_EQ(batch.flushTimeoutMs, 3000u);
  EXPECT_EQ(state_.replay.queue.MaxSize(), 640u);

  EXPECT_EQ(Apply(R"({"trovex":{"hosts":["127.0.0.1:9"],"api_key":"k"}})", message), "success");
  client = state_.Client();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Type(), Comms::OutputType::Trovex);
  EXPECT_EQ(client->HostCount(), 1u);
  EXPECT_EQ(state_.maxResponseSize.load(), 524288000u);
}

TEST_F(CommsPolicyTest, AnOutputTheReaderRefusedStaysAFailure) {
  struct Case {
    const char* name;
    const char* output;
    const char* message;
  };
  const Case cases[] = {
      {"trovex without hosts", R"({"trovex":{"hosts":[]}})",
       "Failed to read trovex output configuration: No valid hosts provided"},
      {"no output", R"({"none":{}})", "Failed to read output configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_EQ(Apply(c.output, message), "failure");
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_NE(message.find("No valid output configuration found"), std::string::npos) << message;
    EXPECT_EQ(state_.Client(), nullptr);
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "PolicyCoreFixture.h"
#include "PolicyResponse.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> gCalls{0};

StatusCode Count(const std::shared_ptr<const PolicySection>&, const ArtifactMap&, Value::Map&) {
  ++gCalls;
  return StatusCode::Success;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class StopReloadTest : public PolicyCoreTest {
 protected:
  void SetUp() override {
    PolicyCoreTest::SetUp();
    gCalls = 0;
    ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &Count), StatusCode::Success);
    PolicyTestSupport::FillEmptySlots();
  }
  void Restart(const std::function<void(PolicyHooks&)>& change) {
    Policy::Stop();
    PolicyHooks changed = PolicyConfig::GetHooks();
    change(changed);
    PolicyConfig::SetHooks(changed);
    ASSERT_EQ(Policy::Start(), StatusCode::Success);
    ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &Count), StatusCode::Success);
    PolicyTestSupport::FillEmptySlots();
  }
};

// The first application waits up to the connection delay for the agent; a stop ends that wait,
// and the applications after the stop record only failures.
TEST_F(StopReloadTest, AStopEndsAWaitingApplicationAndRefusesLaterOnes) {
  Restart([](PolicyHooks& h) {
    h.agentConnected = [] { return false; };
    h.timings.connectivityStepMs = 1000;
  });
  const auto start = Clock::now();
  auto applying = std::async(std::launch::async, [this] {
    return ApplySigned(Minimal(R"({"advanced":{"agent":{"connection_delay":60}}})"));
  });
  ASSERT_TRUE(WaitFor([] { return gCalls.load() == 1; }, std::chrono::seconds(5)));
  Policy::Stop();
  EXPECT_NE(applying.get(), StatusCode::Success);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Message(Applied(), "agent_connectivity"), "Failed to connect to Agent");

  const size_t sentBefore = SentCount();
  EXPECT_EQ(ApplySigned(Minimal()), StatusCode::InitialPolicyApplicationFailed);
  EXPECT_EQ(gCalls.load(), 1) << "the stop emptied the registry";
  const Value::Map applied = Applied();
  size_t actions = 0;
  ASSERT_EQ(applied.GetVectorSize("actions", actions), StatusCode::Success);
  EXPECT_EQ(actions, 23u);
  EXPECT_EQ(Message(applied, "configure_output"), "Invalid configuration format");
  EXPECT_EQ(SentCount(), sentBefore + 1);
}

// A re-application of the reload thread that waits for the agent does not hold the stop.
TEST_F(StopReloadTest, AStopDoesNotWaitForTheReloadThreadsConnectivityCheck) {
  static std::atomic<bool> connected{true};
  connected = true;
  Restart([](PolicyHooks& h) {
    h.agentConnected = [] { return connected.load(); };
    h.timings.connectivityStepMs = 1000;
  });
  ApplySigned(Minimal());
  ASSERT_EQ(gCalls.load(), 1);
  // The re-application checks up to five times, a second apart.
  connected = false;
  PolicyConfig::RequestReapply();
  ASSERT_TRUE(WaitFor([] { return gCalls.load() == 2; }, std::chrono::seconds(5)));
  const auto start = Clock::now();
  Policy::Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
}

// A stop while a re-application of the thread downloads user artifacts cancels the download
// instead of waiting it out.
TEST_F(StopReloadTest, AStopCancelsTheReloadThreadsDownload) {
  Value::Map withManifest = Minimal();
  Value::Map manifest, input;
  manifest.SetString("manifest_version", "1");
  withManifest.GetMapFromArray("inputs", 0, input);
  input.SetMap("artifact_manifest", manifest);
  artifacts->ScriptUserDownloads({StatusCode(0)});
  ApplySigned(withManifest);
  ASSERT_EQ(artifacts->Downloads(), 1);
  artifacts->HangUserDownloads();
  PolicyConfig::RequestReapply();
  ASSERT_TRUE(WaitFor([this] { return artifacts->Downloads() == 2; }, std::chrono::seconds(5)));
  const auto start = Clock::now();
  Policy::Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// The start's first application runs on the thread that later stops the service: a stop request
// ends its download at once, the attempts left are not made, and no later application runs.
TEST_F(StopReloadTest, AStopRequestEndsTheDownloadOfAnApplicationOnAnotherThread) {
  Value::Map withManifest = Minimal();
  Value::Map manifest, input;
  manifest.SetString("manifest_version", "1");
  withManifest.GetMapFromArray("inputs", 0, input);
  input.SetMap("artifact_manifest", manifest);
  artifacts->HangUserDownloads();
  auto applying = std::async(std::launch::async, [&] { return ApplySigned(withManifest); });
  ASSERT_TRUE(WaitFor([this] { return artifacts->Downloads() == 1; }, std::chrono::seconds(5)));
  const auto start = Clock::now();
  Policy::CancelForStop();
  ASSERT_EQ(applying.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(artifacts->Downloads(), 1) << "no attempt after the stop request";
  const int calls = gCalls.load();
  EXPECT_NE(ApplySigned(Minimal()), StatusCode::Success);
  EXPECT_EQ(gCalls.load(), calls) << "an application after the stop request configured a component";
}

TEST_F(StopReloadTest, ARequestWakesTheThreadAndReapplies) {
  ApplySigned(Minimal());
  ASSERT_EQ(gCalls.load(), 1);
  const uint64_t same = PolicyConfig::GetStoredPolicyResponse().sameVersionCount;
  PolicyConfig::RequestReapply();
  EXPECT_TRUE(WaitFor([] { return gCalls.load() == 2; }, std::chrono::seconds(5)));
  EXPECT_TRUE(WaitFor([&] { return PolicyConfig::GetStoredPolicyResponse().sameVersionCount ==
                                   same + 1; },
                      std::chrono::seconds(5)));
}

// The disconnect flag does not wake the thread; the next period's wake-up re-applies.
TEST_F(StopReloadTest, TheDisconnectFlagAndFailedUserDownloadsReapplyAtTheNextPeriod) {
  Restart([](PolicyHooks& h) { h.timings.reloadPeriodSeconds = 1; });
  ApplySigned(Minimal());
  ASSERT_EQ(gCalls.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(gCalls.load(), 1) << "no trigger, no re-application";
  PolicyConfig::SetAgentDisconnected(true);
  EXPECT_TRUE(WaitFor([] { return gCalls.load() == 2; }, std::chrono::seconds(5)));

  Value::Map failing = Minimal();
  Value::Map manifest, input;
  manifest.SetString("manifest_version", "1");
  failing.GetMapFromArray("inputs", 0, input);
  input.SetMap("artifact_manifest", manifest);
  artifacts->ScriptUserDownloads({StatusCode(StatusCode::HttpNon200)});
  ApplySigned(failing);
  const int afterFailure = gCalls.load();
  artifacts->ScriptUserDownloads({StatusCode(0)});
  EXPECT_TRUE(WaitFor([&] { return gCalls.load() > afterFailure; }, std::chrono::seconds(5)));
  EXPECT_TRUE(WaitFor([] { return !Policy::RetryUserArtifacts(); }, std::chrono::seconds(5)));
}

// Applications from many threads never interleave: each one's configure step runs alone.
std::atomic<int> gInside{0};
std::atomic<bool> gOverlap{false};

StatusCode Alone(const std::shared_ptr<const PolicySection>&, const ArtifactMap&, Value::Map&) {
  if (gInside.fetch_add(1) != 0) gOverlap = true;
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  gInside.fetch_sub(1);
  return StatusCode::Success;
}

TEST_F(StopReloadTest, RacingApplicationsAndTriggersAreSerialised) {
  Policy::Stop();
  ASSERT_EQ(Policy::Start(), StatusCode::Success);
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &Count), StatusCode::Success);
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("qa", &Alone), StatusCode::Success);
  PolicyTestSupport::FillEmptySlots();
  ApplySigned(Minimal());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        Value::Map out;
        if (t == 0) {
          PolicyConfig::RequestReapply();
        } else if (t == 1) {
          PolicyConfig::ReapplyCurrentPolicy(out, true);
        } else {
          PolicyConfig::ReapplyCurrentPolicy(out, false);
        }
        PolicyConfig::CopyPolicy(out);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(gOverlap.load());
  EXPECT_GE(gCalls.load(), 21);
}

}  // namespace

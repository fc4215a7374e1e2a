#include "DelayedEnrichment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "AlertDetails.h"
#include "PlatformTime.h"
#include "ProcessCache.h"
#include "Value.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/RecordingOutput.h"

namespace {

constexpr uint64_t kDelayMs = 1000000;

std::shared_ptr<Value::Map> Alert(const std::string& json) {
  auto document = std::make_shared<Value::Map>();
  EXPECT_EQ(document->ParseJson(json, false), StatusCode::Success) << json;
  return document;
}

class DelayedEnrichmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Set(CLOCK_MONOTONIC, 1000 * kDelayMs);
    AlertDetails::SetProcessCache(&cache_);
    auto child = std::make_shared<ProcessCacheEntry>();
    child->SetPid(10);
    child->SetUniquePid("child-id");
    child->SetProcessAncestry(TextList{"parent-id"});
    auto parent = std::make_shared<ProcessCacheEntry>();
    parent->SetPid(9);
    parent->SetUniquePid("parent-id");
    ASSERT_EQ(cache_.Insert(child), StatusCode::Success);
    ASSERT_EQ(cache_.Insert(parent), StatusCode::Success);
  }
  void TearDown() override {
    DelayedEnrichment::Stop(queue_);
    AlertDetails::SetProcessCache(nullptr);
  }

  void Queue(const std::shared_ptr<Value::Map>& document) {
    queue_.pending.push_back(PendingAlert{PlatformTime::GetMonotonicMs(), document});
  }
  void RunPass(bool final = false) {
    queue_.condition.Lock();
    DelayedEnrichment::Pass(queue_, final);
    queue_.condition.Unlock();
  }

  FakeClock clock_;
  ProcessCache cache_{16, 16};
  DelayedEnrichmentQueue queue_;
  InstalledOutput installed_;
};

const char* kComplete = R"({"process":{"pid":10,"parent":{"pid":9}}})";
const char* kUnknown = R"({"process":{"pid":77,"parent":{"pid":9}}})";

TEST_F(DelayedEnrichmentTest, AnAlertIsSentWhenReadyExpiredOrOverCapacity) {
  const struct {
    const char* name;
    const char* alert;
    size_t extraPending;
    uint64_t advanceMs;
    bool sent;
    const char* reason;
  } cases[] = {
      {"complete at the first pass", kComplete, 0, 0, true, "ready=true expired=false capacity=false"},
      {"unknown process waits", kUnknown, 0, 10000, false, nullptr},
      {"unknown process after 10 s", kUnknown, 0, 10001, true, "ready=false expired=true capacity=false"},
      {"no process section expires too", "{}", 0, 10001, true, "ready=false expired=true capacity=false"},
      {"the 501st pending", kUnknown, 500, 0, true, "ready=false expired=false capacity=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs({LogDebug});
    auto alert = Alert(c.alert);
    Queue(alert);
    for (size_t i = 0; i < c.extraPending; ++i) Queue(Alert(kUnknown));
    clock_.Advance(CLOCK_MONOTONIC, c.advanceMs * kDelayMs);
    const size_t before = installed_.output->Documents().size();
    RunPass();
    const auto documents = installed_.output->Documents();
    EXPECT_EQ(documents.size() - before, c.sent ? 1u : 0u);
    EXPECT_EQ(queue_.pending.size(), c.extraPending + (c.sent ? 0 : 1));
    if (c.sent) {
      EXPECT_EQ(documents.back(), alert->ToJson()) << "the oldest is the one sent";
      EXPECT_EQ(logs.Count(std::string("Sending alert because ") + c.reason), 1u);
    }
    queue_.pending.clear();
  }
}

TEST_F(DelayedEnrichmentTest, CompletionFillsTheQueuedDocumentInPlace) {
  auto alert = Alert(R"({"process":{"pid":10,"parent":{"pid":9}},"Target":{"process":{"pid":9}}})");
  EXPECT_TRUE(DelayedEnrichment::Enrich(alert));
  EXPECT_EQ(alert->ToJson(),
            R"({"Target":{"process":{"entity_id":"parent-id","pid":9}},)"
            R"("process":{"Ext":{"ancestry":["parent-id"]},"entity_id":"child-id",)"
            R"("parent":{"entity_id":"parent-id","pid":9},"pid":10}})");
  EXPECT_FALSE(DelayedEnrichment::Enrich(nullptr));
  EXPECT_FALSE(DelayedEnrichment::Enrich(Alert(R"({"process":{"pid":10}})")))
      << "a parent section without a pid is never complete";
}

TEST_F(DelayedEnrichmentTest, WhileTheSenderIsStoppedAnAlertIsSentAtOnceAfterOneCompletion) {
  auto alert = Alert(kComplete);
  Alerts::EnrichAndSend(queue_, alert);
  const auto documents = installed_.output->Documents();
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_NE(documents[0].find("\"entity_id\":\"child-id\""), std::string::npos);
  Alerts::EnrichAndSend(queue_, nullptr);
  EXPECT_EQ(installed_.output->Documents().size(), 1u);

  LogCapture logs({LogError});
  installed_.output->answer = StatusCode::Canceled;
  Alerts::EnrichAndSend(queue_, Alert(kComplete));
  EXPECT_EQ(logs.Count("Output refused 1 alerts"), 1u);
  EXPECT_EQ(queue_.refused, 1u);
}

TEST_F(DelayedEnrichmentTest, TheStopPassSendsEveryPendingAlertAndCountsRefusals) {
  ASSERT_EQ(DelayedEnrichment::Restart(queue_), StatusCode::Success);
  for (int i = 0; i < 3; ++i) Alerts::EnrichAndSend(queue_, Alert(kUnknown));
  DelayedEnrichment::Stop(queue_);
  EXPECT_EQ(installed_.output->Documents().size(), 3u) << "incomplete alerts are sent, not dropped";
  EXPECT_TRUE(queue_.pending.empty());

  LogCapture logs({LogError});
  installed_.output->answer = StatusCode::Canceled;
  ASSERT_EQ(DelayedEnrichment::Restart(queue_), StatusCode::Success);
  for (int i = 0; i < 2; ++i) Alerts::EnrichAndSend(queue_, Alert(kUnknown));
  DelayedEnrichment::Stop(queue_);
  EXPECT_EQ(logs.Count("Output refused 2 alerts"), 1u);
  EXPECT_EQ(queue_.refused, 2u);
}

TEST_F(DelayedEnrichmentTest, TheRunningSenderShipsACompleteAlertWithoutWaitingForExpiry) {
  ASSERT_EQ(DelayedEnrichment::Restart(queue_), StatusCode::Success);
  Alerts::EnrichAndSend(queue_, Alert(kComplete));
  for (int i = 0; i < 500 && installed_.output->Documents().empty(); ++i) usleep(2000);
  EXPECT_EQ(installed_.output->Documents().size(), 1u);
}

}  // namespace

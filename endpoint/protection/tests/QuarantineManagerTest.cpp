#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FileScoreShared.h"
#include "PosixQuarantineManager.h"
#include "QuarantineManager.h"
#include "support/LogCapture.h"
#include "support/QuarantineAlerts.h"
#include "support/QuarantineHost.h"

namespace {

constexpr const char* kMissingAlertPath = "/nonexistent-quarantine-test-dir/evil";

class QuarantineManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(QuarantineManager::Create(), 0); }
  void TearDown() override { QuarantineManager::Destroy(); }

  QuarantineManager& Manager() { return *QuarantineManager::Published(); }

  InstalledOutput installed_;
};

TEST_F(QuarantineManagerTest, OneInstanceAtATime) {
  EXPECT_EQ(QuarantineManager::Create(), -3);
  QuarantineManager* first = QuarantineManager::Published();
  EXPECT_TRUE(first->IsAvailable());
  QuarantineManager::Destroy();
  EXPECT_EQ(QuarantineManager::Published(), nullptr);
  ASSERT_EQ(QuarantineManager::Create(), 0);
  EXPECT_TRUE(Manager().IsAvailable());
}

TEST_F(QuarantineManagerTest, EveryAlertIsSentOnceWithItsOutcome) {
  auto noPath = std::make_shared<Value::Map>();
  noPath->SetAtPath("event.id", true, "no-path");
  struct Case {
    const char* id;
    std::shared_ptr<Value::Map> alert;
    const char* message;
  };
  const Case cases[] = {
      {"missing", MakeQuarantineAlert(kMissingAlertPath, "00"), "Not found"},
      {"no-path", noPath, "Invalid parameter"},
  };
  EXPECT_EQ(Manager().QueueAlert(nullptr, 1, 2), -2);
  for (const Case& c : cases) {
    c.alert->SetAtPath("event.id", true, c.id);
    ASSERT_EQ(Manager().QueueAlert(c.alert, 1, 2), 0);
  }
  const auto alerts = WaitForQuarantineAlerts(*installed_.output, std::size(cases));
  ASSERT_EQ(alerts.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string id;
    alerts[i]->GetAtPath("event.id", id);
    EXPECT_EQ(id, cases[i].id);
    const QuarantineOutcome outcome = OutcomeOfAlert(*alerts[i]);
    EXPECT_FALSE(outcome.result) << id;
    EXPECT_EQ(outcome.message, cases[i].message) << id;
    EXPECT_EQ(outcome.path, "") << id;
  }
  // The queued alert itself is not changed; the sent one is a copy.
  std::string untouched;
  EXPECT_NE(cases[0].alert->GetAtPath("file.Ext.quarantine_message", untouched), 0);
}

TEST_F(QuarantineManagerTest, QueueingFromSeveralThreadsWhileRestoresHoldTheLock) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<bool> done{false};
  std::thread restorer([&] {
    auto record = std::make_shared<QuarantineRecord>();
    record->alert.CopyFrom(*MakeQuarantineAlert(kMissingAlertPath, "00"));
    record->quarantinePath = std::string("/nonexistent-quarantine-test-dir/") + std::string(64, 'a');
    while (!done.load()) EXPECT_EQ(PosixQuarantineManager::Restore(Manager(), record), -7);
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto alert = MakeQuarantineAlert(kMissingAlertPath, "00");
        alert->SetAtPath("event.id", true, std::to_string(t) + "-" + std::to_string(i));
        ReadLocked locked(FileScore::ManagerLock());
        EXPECT_EQ(QuarantineManager::Published()->QueueAlert(alert, 1, 2), 0);
      }
    });
  }
  for (auto& producer : producers) producer.join();
  const auto alerts = WaitForQuarantineAlerts(*installed_.output, kThreads * kEach);
  done.store(true);
  restorer.join();
  ASSERT_EQ(alerts.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> ids;
  for (const auto& alert : alerts) {
    std::string id;
    alert->GetAtPath("event.id", id);
    ids.insert(id);
    EXPECT_EQ(OutcomeOfAlert(*alert).message, "Not found");
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach)) << "each alert exactly once";
}

TEST_F(QuarantineManagerTest, StoppingDropsWhatIsStillQueued) {
  QuarantineManager& manager = Manager();
  manager.Lock().Lock();
  ASSERT_EQ(manager.QueueAlert(MakeQuarantineAlert(kMissingAlertPath, "00"), 1, 2), 0);
  // The worker takes the first alert and waits for the lock with it; the rest stay queued.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (manager.PendingCount() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(manager.PendingCount(), 0u);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(manager.QueueAlert(MakeQuarantineAlert(kMissingAlertPath, "00"), 1, 2), 0);
  std::thread stopper([] { QuarantineManager::Destroy(); });
  while (manager.IsAvailable() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  manager.Lock().Unlock();
  stopper.join();
  // The four queued alerts are never sent. The one the worker took is finished and sent (the
  // manager being gone by then) unless the stop reached the worker before it began with it.
  const auto alerts = installed_.output->Documents();
  ASSERT_LE(alerts.size(), 1u);
  for (const std::string& alert : alerts) {
    EXPECT_NE(alert.find("\"quarantine_message\":\"Invalid or unpermitted state encountered\""),
              std::string::npos)
        << alert;
  }
  ASSERT_EQ(QuarantineManager::Create(), 0);
}

}  // namespace

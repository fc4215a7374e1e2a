#include "CallbackRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"

namespace {

std::vector<std::string> gCalls;

void First(std::shared_ptr<Event>*, void*) { gCalls.push_back("first"); }
void Second(std::shared_ptr<Event>*, void*) { gCalls.push_back("second"); }
void Third(std::shared_ptr<Event>*, void* userData) {
  gCalls.push_back(static_cast<const char*>(userData));
}

class CallbackRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { gCalls.clear(); }
  void TearDown() override {
    for (const char* name : {"RulesEngineEvent_Callback", "memoryProtection", "\xc3zz", "Zeta",
                             "slow"}) {
      registry_.Unregister(name);
    }
  }
  CallbackRegistry& registry_ = CallbackRegistry::Instance();
};

TEST_F(CallbackRegistryTest, CallbacksRunInByteOrderOfTheirNames) {
  static char data[] = "third";
  ASSERT_EQ(registry_.Register("memoryProtection", &Second), StatusCode::Success);
  ASSERT_EQ(registry_.Register("\xc3zz", &Third, data), StatusCode::Success);
  ASSERT_EQ(registry_.Register("RulesEngineEvent_Callback", &First), StatusCode::Success);
  registry_.CallAll(nullptr);
  EXPECT_EQ(gCalls, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(CallbackRegistryTest, NameIsTakenOnceAndUnregisteredOnce) {
  LogCapture log({LogTrace});
  ASSERT_EQ(registry_.Register("Zeta", &First), StatusCode::Success);
  EXPECT_EQ(registry_.Register("Zeta", &Second), StatusCode::AlreadyExists);
  registry_.CallAll(nullptr);
  EXPECT_EQ(gCalls, std::vector<std::string>{"first"});
  EXPECT_EQ(registry_.Unregister("Zeta"), StatusCode::Success);
  EXPECT_EQ(registry_.Unregister("Zeta"), StatusCode::NotFound);
  EXPECT_EQ(registry_.Unregister("never"), StatusCode::NotFound);
  registry_.CallAll(nullptr);
  EXPECT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(log.Count("(Already exists)"), 1u);
  EXPECT_EQ(log.Count("(Not found)"), 2u);
}

std::atomic<bool> gInSlow{false};
std::atomic<bool> gSlowDone{false};
void Slow(std::shared_ptr<Event>*, void*) {
  gInSlow = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gSlowDone = true;
}

TEST_F(CallbackRegistryTest, UnregisterWaitsForTheWalkInProgress) {
  ASSERT_EQ(registry_.Register("slow", &Slow), StatusCode::Success);
  std::thread walker([&] { registry_.CallAll(nullptr); });
  while (!gInSlow) std::this_thread::yield();
  EXPECT_EQ(registry_.Unregister("slow"), StatusCode::Success);
  EXPECT_TRUE(gSlowDone);
  walker.join();
}

}  // namespace

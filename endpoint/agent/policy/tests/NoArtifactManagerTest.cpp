#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "PolicyCoreFixture.h"

namespace {

std::mutex gNoManagerMutex;
ArtifactMap gNoManagerSeen;
int gNoManagerCalls = 0;

StatusCode NoManagerKeep(const std::shared_ptr<const PolicySection>&, const ArtifactMap& artifacts,
                         Value::Map&) {
  std::lock_guard<std::mutex> hold(gNoManagerMutex);
  gNoManagerSeen = artifacts;
  ++gNoManagerCalls;
  return StatusCode::Success;
}

// Before the service sets its manager the policy core has no artifacts at all: no list reaches
// a configure step as if it had come from a global set.
class NoArtifactManagerTest : public PolicyCoreTest {};

TEST_F(NoArtifactManagerTest, NoGlobalListsReachTheConfigureSteps) {
  Policy::Stop();
  PolicyHooks without = PolicyConfig::GetHooks();
  without.artifacts = nullptr;
  PolicyConfig::SetHooks(without);
  ASSERT_EQ(Policy::Start(), StatusCode::Success);
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &NoManagerKeep),
            StatusCode::Success);
  PolicyTestSupport::FillEmptySlots();
  ApplySigned(Minimal());
  std::lock_guard<std::mutex> hold(gNoManagerMutex);
  ASSERT_EQ(gNoManagerCalls, 1);
  for (const char* list : {"global-exceptionlist-linux", "global-trustlist-linux-v1"}) {
    EXPECT_EQ(gNoManagerSeen.count(list), 0u) << list;
  }
  std::string content;
  EXPECT_EQ(PolicyConfig::GetHooks().artifacts->FindArtifact("global-exceptionlist-linux", content),
            StatusCode::InvalidState);
}

}  // namespace

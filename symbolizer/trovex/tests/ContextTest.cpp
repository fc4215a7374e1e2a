#include <gtest/gtest.h>

#include <vector>

#include "Context.h"

namespace trovex {
namespace {

// Each request derives a context from a long-lived one; what ended must not stay with the parent.
TEST(ContextTest, ALongLivedParentDropsTheChildrenThatEnded) {
  for (const auto& parent : {Context::Background(), Context::WithCancel(Context::Background())}) {
    const size_t before = parent->HeldChildren();
    for (int i = 0; i < 10000; ++i) (void)Context::WithTimeout(parent, std::chrono::seconds(1));
    EXPECT_LE(parent->HeldChildren(), before + 1024);
  }
  // Living children stay reachable: cancelling the parent still ends them.
  auto parent = Context::WithCancel(Context::Background());
  std::vector<ContextPtr> alive;
  for (int i = 0; i < 3000; ++i) {
    (void)Context::WithCancel(parent);
    if (i % 3 == 0) alive.push_back(Context::WithCancel(parent));
  }
  parent->Cancel();
  for (const auto& child : alive) ASSERT_TRUE(child->Done());
}

}  // namespace
}  // namespace trovex

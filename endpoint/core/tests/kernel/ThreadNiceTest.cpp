#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "Thread.h"

namespace {

intptr_t ReadOwnNice(void*) {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

// Every agent thread sets its own nice value to 0, whatever the process runs at.
TEST(ThreadNiceTest, ThreadRunsAtNiceZeroUnderANicedCaller) {
  if (geteuid() != 0) GTEST_SKIP() << "lowering a nice value needs root";
  intptr_t seen = -100;
  std::thread([&] {
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10), 0);
    Thread thread("NicedParent");
    ASSERT_EQ(thread.Start(&ReadOwnNice, nullptr), StatusCode::Success);
    ASSERT_EQ(thread.Join(&seen), StatusCode::Success);
  }).join();
  EXPECT_EQ(seen, 0);
}

}  // namespace

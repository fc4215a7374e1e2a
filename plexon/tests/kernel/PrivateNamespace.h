// Runs a kernel test's body in a child with a mount namespace of its own, so that whatever the
// body mounts, attaches or leaves open ends with the child.
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace plexon_test {

constexpr int kSkipStatus = 77;

// BODY's failures become the calling test's failure; a skip in BODY, or a child that cannot set
// up its namespace (or tracefs, with MOUNT_TRACEFS), makes the test skip.
inline void InPrivateNamespace(const std::function<void()> &body, bool mount_tracefs = false) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(kSkipStatus);
    if (mount_tracefs &&
        mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr) != 0)
      _exit(kSkipStatus);
    body();
    if (::testing::Test::IsSkipped())
      _exit(kSkipStatus);
    if (mount_tracefs)
      umount("/sys/kernel/tracing");
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the test child died";
  if (WEXITSTATUS(status) == kSkipStatus)
    GTEST_SKIP() << "skipped in the child (its reason is above), or no private mount namespace"
                 << (mount_tracefs ? " with tracefs" : "") << " here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace plexon_test

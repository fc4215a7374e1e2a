#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Cgroup.h"
#include "support/CpuHierarchy.h"

namespace {

bool InOwnGroup() {
  std::string membership = FileContent("/proc/self/cgroup");
  size_t line = 0;
  while (line < membership.size()) {
    size_t end = membership.find('\n', line);
    std::string entry = membership.substr(line, end - line);
    size_t first = entry.find(':');
    size_t second = entry.find(':', first + 1);
    std::string controllers = "," + entry.substr(first + 1, second - first - 1) + ",";
    if (controllers.find(",cpu,") != std::string::npos) {
      return entry.substr(second + 1) == "/norvaneendpoint";
    }
    if (end == std::string::npos) break;
    line = end + 1;
  }
  return false;
}

// Runs in the child; each failed step has its own exit code.
int LimitAndLeave(const std::string& hierarchy) {
  if (Cgroup::ApplyCpuLimit(50, false) != 0) return 10;
  if (!InOwnGroup()) return 11;
  std::string group = hierarchy + "/norvaneendpoint";
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  if (std::stol(FileContent(group + "/cpu.cfs_quota_us")) != 50000 * processors) return 12;
  if (std::stol(FileContent(group + "/cpu.cfs_period_us")) != 100000) return 13;
  if (Cgroup::ApplyCpuLimit(20, true) != 0) return 14;
  if (std::stol(FileContent(group + "/cpu.cfs_quota_us")) != 20000) return 15;
  Cgroup::Cleanup();
  if (InOwnGroup()) return 16;
  struct stat info;
  if (stat(group.c_str(), &info) == 0) return 17;
  return 0;
}

TEST(CgroupKernel, LimitOnTheRealCpuController) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write the cpu hierarchy";
  std::string hierarchy = CpuHierarchy();
  if (hierarchy.empty()) GTEST_SKIP() << "no version 1 cgroup hierarchy with the cpu controller";
  struct stat info;
  if (stat((hierarchy + "/norvaneendpoint").c_str(), &info) == 0) {
    GTEST_SKIP() << "the agent's group exists already; an agent may be running here";
  }

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(LimitAndLeave(hierarchy));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Whatever the child got to, nothing of it is left.
  if (stat((hierarchy + "/norvaneendpoint").c_str(), &info) == 0) {
    rmdir((hierarchy + "/norvaneendpoint").c_str());
    ADD_FAILURE() << "the group was left behind";
  }
}

// A child that ends through exit takes its group away with it; one that ends through _exit,
// as after a fatal signal, leaves the group for the next start to find.
TEST(CgroupKernel, ANormalExitRemovesTheGroupAndUnderscoreExitLeavesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write the cpu hierarchy";
  const std::string hierarchy = CpuHierarchy();
  if (hierarchy.empty()) GTEST_SKIP() << "no version 1 cgroup hierarchy with the cpu controller";
  const std::string group = hierarchy + "/norvaneendpoint";
  struct stat info;
  if (stat(group.c_str(), &info) == 0) {
    GTEST_SKIP() << "the agent's group exists already; an agent may be running here";
  }
  const struct {
    const char* name;
    bool normalExit;
    bool groupLeft;
  } cases[] = {{"exit", true, false}, {"_exit", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int code = Cgroup::ApplyCpuLimit(50, false) == 0 && InOwnGroup() ? 0 : 10;
      if (c.normalExit) std::exit(code);
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const bool left = stat(group.c_str(), &info) == 0;
    EXPECT_EQ(left, c.groupLeft);
    // The child is gone, so the group is empty and can go.
    if (left) {
      EXPECT_EQ(rmdir(group.c_str()), 0);
    }
  }
}

}  // namespace

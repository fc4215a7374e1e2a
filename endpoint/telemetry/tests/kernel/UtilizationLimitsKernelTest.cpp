#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "PolicySmallSections.h"
#include "UtilizationLimits.h"
#include "Value.h"
#include "support/CpuHierarchy.h"

namespace {

bool InGroup(const std::string& group) {
  const std::string self = std::to_string(getpid());
  std::ifstream procs(group + "/cgroup.procs");
  std::string pid;
  while (procs >> pid) {
    if (pid == self) return true;
  }
  return false;
}

// Runs in the child; each failed step has its own exit code.
int ApplyThenStop(const std::string& group) {
  auto section = std::make_shared<PolicyUtilizationLimits>();
  section->cpuPercent = 20;
  Value::Map response;
  if (UtilizationLimits::Apply(section, {}, response) != 0) return 10;
  if (!InGroup(group)) return 11;
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  if (std::stol(FileContent(group + "/cpu.cfs_quota_us")) != 20000 * processors) return 12;
  if (std::stol(FileContent(group + "/cpu.cfs_period_us")) != 100000) return 13;
  UtilizationLimits::Stop();
  if (!InGroup(group)) return 14;
  if (std::stol(FileContent(group + "/cpu.cfs_quota_us")) != 20000 * processors) return 15;
  return 0;
}

// The policy's share of all processors reaches the kernel, the agent runs inside the group, a
// stop leaves both as they are, and the exit takes the group away.
TEST(UtilizationLimitsKernel, ThePolicyLimitCapsTheWholeAgentUntilItsExit) {
  std::string whyNot;
  const std::string group = AgentGroupForTest(whyNot);
  if (group.empty()) GTEST_SKIP() << whyNot;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::exit(ApplyThenStop(group));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat info;
  if (stat(group.c_str(), &info) == 0) {
    rmdir(group.c_str());
    ADD_FAILURE() << "the group was left behind";
  }
}

}  // namespace

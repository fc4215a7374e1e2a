#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Cgroup.h"
#include "HostPaths.h"
#include "support/TestFiles.h"

namespace {

std::vector<std::string> calls;

int FakeMount(const char* source, const char* target, const char* type, unsigned long flags,
              const void* data) {
  calls.push_back(std::string("mount ") + source + " " + target + " " + type + " " +
                  std::to_string(flags) + " " + static_cast<const char*>(data));
  // What the kernel shows at the top of a fresh cpu hierarchy.
  std::ofstream(std::string(target) + "/cpu.cfs_period_us") << "100000\n";
  return 0;
}

int RefusedMount(const char*, const char*, const char*, unsigned long, const void*) {
  errno = EPERM;
  return -1;
}

int FakeUmount(const char* target) {
  calls.push_back(std::string("umount ") + target);
  std::filesystem::remove(std::string(target) + "/cpu.cfs_period_us");
  return 0;
}

long FourProcessors() { return 4; }

void ShowCpuMax(const std::string& groupPath) {
  calls.push_back("enabled");
  std::ofstream(groupPath + "/cpu.max").flush();
}

std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CgroupLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    HostPaths::SetRoot(root_.Path());
    Cgroup::SetSystemCalls({FakeMount, FakeUmount, FourProcessors, ShowCpuMax});
  }
  void TearDown() override {
    Cgroup::Cleanup();
    Cgroup::SetGroupName(Cgroup::kDefaultGroupName);
    Cgroup::ResetSystemCalls();
    HostPaths::SetRoot("");
  }
  std::string Path(const std::string& relative) const { return root_.Path() + "/" + relative; }
  void Touch(const std::vector<std::string>& files) const {
    for (const std::string& file : files) root_.Write(file, "");
  }

  TempDir root_;
};

struct LimitCase {
  const char* name;
  const char* mounts;
  std::vector<std::string> files;
  uint32_t percent;
  bool perCpu;
  int32_t status;
  std::map<std::string, std::string> written;
};

const std::string kV1 = "sys/fs/cgroup/cpu,cpuacct/";
const std::string kV2 = "sys/fs/cgroup/unified/";
const std::vector<std::string> kV1Files = {
    kV1 + "cpu.cfs_period_us", kV1 + "norvaneendpoint/cpu.cfs_period_us",
    kV1 + "norvaneendpoint/cpu.cfs_quota_us", kV1 + "norvaneendpoint/cgroup.procs"};

TEST_F(CgroupLimit, HierarchyChoiceAndWrites) {
  const LimitCase cases[] = {
      {"version 1 among other controllers",
       "cgroup /sys/fs/cgroup/cpuacct cgroup rw,cpuacct 0 0\n"
       "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,nodev,noexec,relatime,cpu,cpuacct 0 0\n",
       kV1Files,
       50,
       false,
       0,
       {{kV1 + "norvaneendpoint/cpu.cfs_period_us", std::string("100000", 7)},
        {kV1 + "norvaneendpoint/cpu.cfs_quota_us", "200000"},
        {kV1 + "norvaneendpoint/cgroup.procs", std::string("0", 2)}}},
      {"version 1 wins over the unified hierarchy",
       "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n"
       "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup cpu 0 0\n",
       kV1Files,
       50,
       true,
       0,
       {{kV1 + "norvaneendpoint/cpu.cfs_quota_us", "50000"}}},
      {"cpuacct and cpuset alone are not cpu",
       "cgroup /sys/fs/cgroup/cpuacct cgroup rw,cpuacct 0 0\n"
       "cgroup /sys/fs/cgroup/cpuset cgroup cpuset,rw 0 0\n"
       "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n",
       {kV2 + "cpu.stat", kV2 + "norvaneendpoint/cpu.max", kV2 + "norvaneendpoint/cgroup.procs"},
       100,
       false,
       0,
       {{kV2 + "norvaneendpoint/cpu.max", "400000"},
        {kV2 + "norvaneendpoint/cgroup.procs", std::string("0", 2)}}},
      {"unified hierarchy with the controller still off below the root",
       "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n",
       {kV2 + "cpu.stat", kV2 + "cgroup.subtree_control", kV2 + "norvaneendpoint/cgroup.procs"},
       0,
       false,
       0,
       {{kV2 + "cgroup.subtree_control", "+cpu"}, {kV2 + "norvaneendpoint/cpu.max", "0"}}},
      {"a missing control file is its open failure",
       "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup cpu 0 0\n",
       {kV1 + "cpu.cfs_period_us", kV1 + "norvaneendpoint/cpu.cfs_period_us"},
       10,
       false,
       StatusCode::ExternalFailure,
       {{kV1 + "norvaneendpoint/cpu.cfs_period_us", std::string("100000", 7)}}},
      {"no probe file, no hierarchy",
       "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup cpu 0 0\n",
       {kV1 + "norvaneendpoint/cpu.cfs_period_us"},
       10,
       false,
       StatusCode::NotSupported,
       {{kV1 + "norvaneendpoint/cpu.cfs_period_us", ""}}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    HostPaths::SetRoot(root.Path());
    root.Write("proc/mounts", c.mounts);
    for (const std::string& file : c.files) root.Write(file, "");
    EXPECT_EQ(Cgroup::ApplyCpuLimit(c.percent, c.perCpu), c.status);
    for (const auto& [file, content] : c.written) {
      EXPECT_EQ(Content(root.Path() + "/" + file), content) << file;
    }
    Cgroup::Cleanup();
  }
}

TEST_F(CgroupLimit, UnifiedEnablesTheControllerOnlyWhenNeeded) {
  root_.Write("proc/mounts", "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n");
  Touch({kV2 + "cpu.stat", kV2 + "cgroup.subtree_control", kV2 + "norvaneendpoint/cpu.max",
         kV2 + "norvaneendpoint/cgroup.procs"});
  ASSERT_EQ(Cgroup::ApplyCpuLimit(25, true), 0);
  EXPECT_EQ(Content(Path(kV2 + "cgroup.subtree_control")), "");
  EXPECT_TRUE(calls.empty());
  // A new percentage replaces the quota.
  ASSERT_EQ(Cgroup::ApplyCpuLimit(75, true), 0);
  EXPECT_EQ(Content(Path(kV2 + "norvaneendpoint/cpu.max")), "75000");
}

TEST_F(CgroupLimit, PrivateMountUndoneInOrderAtExit) {
  root_.Write("proc/mounts", "proc /proc proc rw 0 0\n");
  std::filesystem::create_directories(Path("tmp"));
  // The fake hierarchy makes no control files in a new group, so the write fails; the
  // hierarchy itself is in place.
  EXPECT_NE(Cgroup::ApplyCpuLimit(50, false), 0);
  std::vector<std::filesystem::path> made;
  for (const auto& entry : std::filesystem::directory_iterator(Path("tmp"))) {
    made.push_back(entry.path());
  }
  ASSERT_EQ(made.size(), 1u);
  std::string directory = made[0].string();
  EXPECT_EQ(made[0].filename().string().rfind("norvaneendpoint-cgroup-", 0), 0u);
  EXPECT_EQ(made[0].filename().string().size(),
            std::string("norvaneendpoint-cgroup-XXXXXX").size());
  EXPECT_TRUE(std::filesystem::is_directory(directory + "/norvaneendpoint"));
  ASSERT_EQ(calls, (std::vector<std::string>{"mount cgroup " + directory + " cgroup 0 cpu"}));

  // A forked child that exits leaves the parent's hierarchy alone.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Cgroup::Cleanup();
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(std::filesystem::exists(directory + "/cpu.cfs_period_us"));
  EXPECT_TRUE(std::filesystem::is_directory(directory + "/norvaneendpoint"));

  Cgroup::Cleanup();
  EXPECT_EQ(calls.back(), "umount " + directory);
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST_F(CgroupLimit, FailedDetectionIsFinal) {
  const char* const noCgroups = "proc /proc proc rw 0 0\n";
  const struct {
    const char* name;
    const char* mounts;
    bool withTmp;
    bool refuseMount;
  } cases[] = {{"no mount table", nullptr, true, false},
               {"no cgroup mounts and no /tmp", noCgroups, false, false},
               {"private mount refused", noCgroups, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    HostPaths::SetRoot(root.Path());
    if (c.mounts != nullptr) root.Write("proc/mounts", c.mounts);
    if (c.withTmp) std::filesystem::create_directories(root.Path() + "/tmp");
    if (c.refuseMount) Cgroup::SetSystemCalls({RefusedMount, FakeUmount, FourProcessors, nullptr});
    EXPECT_EQ(Cgroup::ApplyCpuLimit(50, false), StatusCode::NotSupported);
    // The table is not read again.
    root.Write("proc/mounts", "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup cpu 0 0\n");
    for (const std::string& file : kV1Files) root.Write(file, "");
    EXPECT_EQ(Cgroup::ApplyCpuLimit(50, false), StatusCode::NotSupported);
    Cgroup::Cleanup();
    // A refused mount leaves no directory behind.
    if (c.withTmp) {
      EXPECT_TRUE(std::filesystem::is_empty(root.Path() + "/tmp"));
    }
    Cgroup::SetSystemCalls({FakeMount, FakeUmount, FourProcessors, ShowCpuMax});
  }
}

TEST_F(CgroupLimit, PercentAboveHundredTouchesNothing) {
  EXPECT_EQ(Cgroup::ApplyCpuLimit(101, false), StatusCode::UnexpectedFailure);
  // No detection ran: a valid tree written now is found by the next call.
  root_.Write("proc/mounts", "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup cpu 0 0\n");
  Touch(kV1Files);
  EXPECT_EQ(Cgroup::ApplyCpuLimit(100, true), 0);
  EXPECT_EQ(Content(Path(kV1 + "norvaneendpoint/cpu.cfs_quota_us")), "100000");
}

TEST_F(CgroupLimit, JoiningTheGroupIsRememberedPastCleanup) {
  root_.Write("proc/mounts", "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n");
  Touch({kV2 + "cpu.stat", kV2 + "cgroup.subtree_control", kV2 + "norvaneendpoint/cpu.max",
         kV2 + "norvaneendpoint/cgroup.procs"});
  ASSERT_EQ(Cgroup::ApplyCpuLimit(25, true), 0);
  EXPECT_TRUE(Cgroup::IsCpuLimitApplied());
  Cgroup::Cleanup();
  EXPECT_TRUE(Cgroup::IsCpuLimitApplied());
}

}  // namespace

TEST_F(CgroupLimit, TheGroupNameIsASettingOfPlainNamesOnly) {
  const struct {
    std::string name;
    bool accepted;
  } names[] = {{"norvane-ci_1.a", true}, {std::string(64, 'g'), true}, {"", false},
               {".", false}, {"..", false}, {"a/b", false}, {"../escape", false},
               {std::string(65, 'g'), false}, {"sp ace", false}, {"new\nline", false}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    ASSERT_EQ(Cgroup::SetGroupName("before"), 0);
    EXPECT_EQ(Cgroup::SetGroupName(n.name) == 0, n.accepted);
    EXPECT_EQ(Cgroup::GroupName(), n.accepted ? n.name : "before");
  }
  ASSERT_EQ(Cgroup::SetGroupName("norvane-own"), 0);
  root_.Write("proc/mounts", "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup cpu 0 0\n");
  const std::string own = kV1 + "norvane-own/";
  Touch({kV1 + "cpu.cfs_period_us", own + "cpu.cfs_period_us", own + "cpu.cfs_quota_us",
         own + "cgroup.procs"});
  EXPECT_EQ(Cgroup::ApplyCpuLimit(30, true), 0);
  EXPECT_EQ(Content(Path(own + "cpu.cfs_quota_us")), "30000");
  EXPECT_FALSE(std::filesystem::exists(Path(kV1 + Cgroup::kDefaultGroupName)));
  ASSERT_EQ(Cgroup::SetGroupName(Cgroup::kDefaultGroupName), 0);
}

#include "AlreadyRunning.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "EventSources.h"
#include "HostPaths.h"
#include "Log.h"

namespace {

namespace fs = std::filesystem;
using PlatformProcesses::ProcessInfo;
using SystemLib::MountEntry;

std::mutex gLinesLock;
std::vector<std::string> gLines;

void Capture(int32_t, const char*, int32_t, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> hold(gLinesLock);
  gLines.emplace_back(text);
}

// Collects the lines of one level while it lives.
class Lines {
 public:
  explicit Lines(int32_t level) : level_(level) {
    gLines.clear();
    Log::AddHandler(level_, Capture);
  }
  ~Lines() { Log::RemoveHandler(level_, Capture); }
  std::vector<std::string> Get() const {
    std::lock_guard<std::mutex> hold(gLinesLock);
    return gLines;
  }

 private:
  int32_t level_;
};

ProcessInfo Process(int64_t pid, int64_t parent, uint64_t start, const std::string& name) {
  ProcessInfo info;
  info.pid = pid;
  info.parentPid = parent;
  info.startTime = start;
  info.name = name;
  return info;
}

std::vector<int64_t> Pids(const std::vector<ProcessInfo>& list) {
  std::vector<int64_t> pids;
  for (const ProcessInfo& info : list) pids.push_back(info.pid);
  return pids;
}

TEST(AlreadyRunningTest, ParentsComeFirstWithinOneStartSecond) {
  const struct {
    const char* what;
    std::vector<ProcessInfo> list;
    std::vector<int64_t> order;
  } cases[] = {
      {"child before parent",
       {Process(10, 20, 5, "child"), Process(20, 1, 5, "parent")},
       {20, 10}},
      {"parent a second earlier stays",
       {Process(10, 30, 4, "child"), Process(30, 1, 5, "parent")},
       {10, 30}},
      {"chain of three",
       {Process(10, 11, 7, "c"), Process(11, 12, 7, "b"), Process(12, 1, 7, "a"),
        Process(13, 1, 8, "later")},
       {12, 11, 10, 13}},
      {"other seconds untouched",
       {Process(5, 1, 3, "x"), Process(40, 41, 6, "y"), Process(41, 1, 6, "z"),
        Process(2, 41, 9, "w")},
       {5, 41, 40, 2}},
      {"already in order", {Process(20, 1, 5, "p"), Process(10, 20, 5, "c")}, {20, 10}},
  };
  for (const auto& c : cases) {
    std::vector<ProcessInfo> list = c.list;
    AlreadyRunning::OrderParentsFirst(list);
    EXPECT_EQ(Pids(list), c.order) << c.what;
  }
}

TEST(AlreadyRunningTest, SwapsAreLoggedAndCyclesEnd) {
  {
    Lines lines(LogDebug);
    std::vector<ProcessInfo> list = {Process(10, 20, 5, "child"), Process(20, 1, 5, "parent")};
    AlreadyRunning::OrderParentsFirst(list);
    const auto logged = lines.Get();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("Swapping child with parent, because of process start times"),
              std::string::npos);
  }
  // Stale parent ids can link a group in a circle.
  std::vector<ProcessInfo> list;
  for (int64_t pid = 100; pid < 400; ++pid)
    list.push_back(Process(pid, pid == 100 ? 399 : pid - 1, 1, "p"));
  AlreadyRunning::OrderParentsFirst(list);
  std::vector<int64_t> pids = Pids(list);
  std::sort(pids.begin(), pids.end());
  ASSERT_EQ(pids.size(), 300u);
  for (size_t i = 0; i < pids.size(); ++i) EXPECT_EQ(pids[i], static_cast<int64_t>(100 + i));

  std::vector<ProcessInfo> empty;
  AlreadyRunning::OrderParentsFirst(empty);
  EXPECT_TRUE(empty.empty());
}

class RootMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rootmount-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    HostPaths::SetRoot(dir_);
    EventSources& sources = EventSources::Instance();
    ScopedLock hold(sources.mutex);
    sources.mountNamespaces.clear();
    sources.fdTrackers.clear();
    sources.largestMountNamespace = 0;
    agentRoot_ = Mount("/", "/dev/sda1", "ext4", "rw,relatime");
    agentMounts_ = {agentRoot_,
                    Mount("/var/lib/docker/overlay2/abc/merged/", "overlay", "overlay",
                          "rw,lowerdir=/l,upperdir=/u"),
                    Mount("/proc", "proc", "proc", "rw")};
  }
  void TearDown() override {
    HostPaths::SetRoot("");
    AgentGlobals::Instance().InKubernetes.Set(false);
    fs::remove_all(dir_);
  }

  static MountEntry Mount(const std::string& point, const std::string& device,
                          const std::string& type, const std::string& options) {
    MountEntry entry;
    entry.mountPoint = point;
    entry.device = device;
    entry.type = type;
    entry.options = options;
    return entry;
  }

  // A process of the fake /proc; its namespace file's inode is returned.
  uint64_t AddProcess(int32_t pid, const std::string& mounts) {
    const fs::path folder = fs::path(dir_) / "proc" / std::to_string(pid);
    fs::create_directories(folder / "ns");
    std::ofstream(folder / "ns" / "mnt") << "ns";
    std::ofstream(folder / "mounts") << mounts;
    struct stat st;
    EXPECT_EQ(stat((folder / "ns" / "mnt").c_str(), &st), 0);
    return st.st_ino;
  }

  static bool Namespace(int32_t pid, uint64_t& inode) {
    EventSources& sources = EventSources::Instance();
    ScopedLock hold(sources.mutex);
    const auto found = sources.mountNamespaces.find(pid);
    if (found == sources.mountNamespaces.end()) return false;
    inode = found->second;
    return true;
  }

  static bool Root(int32_t pid, std::string& path) {
    EventSources& sources = EventSources::Instance();
    ScopedLock hold(sources.mutex);
    const auto found = sources.fdTrackers.find(pid);
    return found != sources.fdTrackers.end() &&
           found->second->Find(FdTracker::kRootDirectory, path);
  }

  std::string dir_;
  MountEntry agentRoot_;
  std::vector<MountEntry> agentMounts_;
};

constexpr const char* kOverlayRoot =
    "overlay / overlay rw,lowerdir=/l,upperdir=/u 0 0\nproc /proc proc rw 0 0\n";

TEST_F(RootMountTest, ContainerRootFromTheAgentsMounts) {
  const uint64_t agentNamespace = AddProcess(1, "/dev/sda1 / ext4 rw,relatime 0 0\n");
  const uint64_t inode = AddProcess(77, kOverlayRoot);
  Lines lines(LogInfo);
  AlreadyRunning::SetRootMount(77, agentNamespace, agentRoot_, agentMounts_);
  uint64_t recorded = 0;
  ASSERT_TRUE(Namespace(77, recorded));
  EXPECT_EQ(recorded, inode);
  std::string root;
  ASSERT_TRUE(Root(77, root));
  EXPECT_EQ(root, "/var/lib/docker/overlay2/abc/merged");
  const auto logged = lines.Get();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("Setting the root mount for 77 to /var/lib/docker/overlay2/abc/merged/"),
            std::string::npos);

  // Every match applies, so the last one in table order stays.
  agentMounts_.push_back(
      Mount("/run/other/", "overlay", "overlay", "rw,lowerdir=/l,upperdir=/u"));
  AlreadyRunning::SetRootMount(77, agentNamespace, agentRoot_, agentMounts_);
  ASSERT_TRUE(Root(77, root));
  EXPECT_EQ(root, "/run/other");
  EventSources& sources = EventSources::Instance();
  ScopedLock hold(sources.mutex);
  EXPECT_EQ(sources.largestMountNamespace, inode);
}

TEST_F(RootMountTest, OnlyTheNamespaceIsRecordedOtherwise) {
  const uint64_t agentNamespace = AddProcess(1, "/dev/sda1 / ext4 rw,relatime 0 0\n");
  AddProcess(20, kOverlayRoot);
  AddProcess(30, "/dev/sda1 / ext4 ro 0 0\n");
  AddProcess(40, "overlay / overlay rw,lowerdir=/other 0 0\n");
  AddProcess(50, "proc /proc proc rw 0 0\n");
  const struct {
    int32_t pid;
    uint64_t agentNamespace;
    bool kubernetes;
  } cases[] = {
      {1, agentNamespace, false},   // the agent's own namespace
      {20, agentNamespace, true},   // the agent runs in a pod
      {30, agentNamespace, false},  // same root device as the agent
      {40, agentNamespace, false},  // no agent mount matches
      {50, agentNamespace, false},  // no root entry
      {1, 0, false},                // unknown agent namespace: compared like any other
  };
  for (const auto& c : cases) {
    AgentGlobals::Instance().InKubernetes.Set(c.kubernetes);
    AlreadyRunning::SetRootMount(c.pid, c.agentNamespace, agentRoot_, agentMounts_);
    uint64_t recorded = 0;
    EXPECT_TRUE(Namespace(c.pid, recorded)) << c.pid;
    std::string root;
    EXPECT_FALSE(Root(c.pid, root)) << c.pid << " " << root;
  }
  AgentGlobals::Instance().InKubernetes.Set(false);
  AlreadyRunning::SetRootMount(20, 0, agentRoot_, agentMounts_);
  std::string root;
  EXPECT_TRUE(Root(20, root));

  uint64_t recorded = 0;
  AlreadyRunning::SetRootMount(99, agentNamespace, agentRoot_, agentMounts_);
  EXPECT_FALSE(Namespace(99, recorded));
}

TEST_F(RootMountTest, LargestNamespaceOnlyGrows) {
  const uint64_t first = AddProcess(5, "");
  const uint64_t second = AddProcess(6, "");
  AlreadyRunning::SetRootMount(5, first, agentRoot_, agentMounts_);
  AlreadyRunning::SetRootMount(6, second, agentRoot_, agentMounts_);
  AlreadyRunning::SetRootMount(5, first, agentRoot_, agentMounts_);
  EventSources& sources = EventSources::Instance();
  ScopedLock hold(sources.mutex);
  EXPECT_EQ(sources.largestMountNamespace, std::max(first, second));
}

TEST(FdTrackerTest, FullTrackerKeepsTheFolderEntries) {
  FdTracker tracker(4);
  tracker.Store(FdTracker::kRootDirectory, "/root");
  tracker.Store(FdTracker::kWorkingDirectory, "/work");
  tracker.Store(3, "/a");
  tracker.Store(4, "/b");
  tracker.Store(5, "/c");
  tracker.Store(6, "/d");
  EXPECT_EQ(tracker.Size(), 4u);
  std::string path;
  ASSERT_TRUE(tracker.Find(FdTracker::kRootDirectory, path));
  EXPECT_EQ(path, "/root");
  ASSERT_TRUE(tracker.Find(FdTracker::kWorkingDirectory, path));
  EXPECT_EQ(path, "/work");
  EXPECT_FALSE(tracker.Find(3, path));
  EXPECT_FALSE(tracker.Find(4, path));
  ASSERT_TRUE(tracker.Find(6, path));
  EXPECT_EQ(path, "/d");
  tracker.Store(6, "/e");
  ASSERT_TRUE(tracker.Find(6, path));
  EXPECT_EQ(path, "/e");
  EXPECT_EQ(tracker.Size(), 4u);
}

}  // namespace

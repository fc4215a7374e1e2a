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
std::vector<std::string> gRunningLines;

void CaptureRunningLog(int32_t, const char*, int32_t, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> hold(gLinesLock);
  gRunningLines.emplace_back(text);
}

// Collects the lines of one level while it lives.
class Lines {
 public:
  explicit Lines(int32_t level) : level_(level) {
    gRunningLines.clear();
    Log::AddHandler(level_, CaptureRunningLog);
  }
  ~Lines() { Log::RemoveHandler(level_, CaptureRunningLog); }
  std::vector<std::string> Get() const {
    std::lock_guard<std::mutex> hold(gLinesLock);
    return gRunningLines;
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
    EventSources::Instance().descriptors.Clear();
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
    return EventSources::Instance().descriptors.mountNamespaces.Get(pid, inode);
  }

  static bool Root(int32_t pid, std::string& path) {
    std::shared_ptr<DescriptorCaches::DescriptorCache> cache;
    return EventSources::Instance().descriptors.table.Get(pid, cache) && cache &&
           cache->Get(DescriptorCaches::kRootDirectory, path);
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
  EXPECT_EQ(EventSources::Instance().descriptors.mountNamespaceCounter, inode);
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
  EXPECT_EQ(EventSources::Instance().descriptors.mountNamespaceCounter, std::max(first, second));
}

TEST(DescriptorCacheTest, FullCacheKeepsTheFolderEntries) {
  DescriptorCaches::DescriptorCache cache(4, "test");
  using D = DescriptorCaches;
  D::StoreEntry(cache, D::kRootDirectory, "/root");
  D::StoreEntry(cache, D::kWorkingDirectory, "/work");
  D::StoreEntry(cache, 3, "/a");
  D::StoreEntry(cache, 4, "/b");
  D::StoreEntry(cache, 5, "/c");
  D::StoreEntry(cache, 6, "/d");
  EXPECT_EQ(cache.Size(), 4u);
  std::string path;
  ASSERT_TRUE(cache.Get(D::kRootDirectory, path));
  EXPECT_EQ(path, "/root");
  ASSERT_TRUE(cache.Get(D::kWorkingDirectory, path));
  EXPECT_EQ(path, "/work");
  EXPECT_FALSE(cache.Contains(3));
  EXPECT_FALSE(cache.Contains(4));
  ASSERT_TRUE(cache.Get(6, path));
  EXPECT_EQ(path, "/d");
  D::StoreEntry(cache, 6, "/e");
  ASSERT_TRUE(cache.Get(6, path));
  EXPECT_EQ(path, "/e");
  EXPECT_EQ(cache.Size(), 4u);

  // A special entry that was absent is stored empty when a full cache takes a new descriptor.
  DescriptorCaches::DescriptorCache small(2, "test");
  D::StoreEntry(small, 3, "/a");
  D::StoreEntry(small, 4, "/b");
  D::StoreEntry(small, 5, "/c");
  EXPECT_FALSE(small.Contains(3));
  EXPECT_FALSE(small.Contains(4));
  EXPECT_TRUE(small.Contains(5));
  EXPECT_EQ(small.Size(), 2u);
}

TEST(DescriptorCacheTest, RealNamespaceIdsRaiseTheCounterAndClearResetsAll) {
  DescriptorCaches caches;
  caches.SetMountNamespace(10, 500);
  caches.SetMountNamespace(11, 200);
  EXPECT_EQ(caches.mountNamespaceCounter, 500u);
  {
    ScopedLock hold(caches.mutex);
    DescriptorCaches::StoreEntry(*caches.CacheOf(10), 3, "/x");
  }
  std::string missing;
  EXPECT_FALSE(caches.CacheOf(10)->Get(99, missing));
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(caches.CacheOf(10)->Misses(), 1);
  caches.Clear();
  EXPECT_EQ(caches.table.Size(), 0u);
  EXPECT_EQ(caches.mountNamespaces.Size(), 0u);
  EXPECT_EQ(caches.table.Hits() + caches.table.Misses(), 0);
  EXPECT_EQ(caches.mountNamespaceCounter, 0u);
}

}  // namespace

// The mount monitor's change reports, registrations and its refusals, on mount tables written
// as plain files.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "MountMonitor.h"
#include "support/ScratchDir.h"

namespace {

struct Report {
  std::string who;
  std::string mountPoint;
  std::string options;
  int kind;
};
std::vector<Report> gReports;

void RecordA(void*, const MountInfo& entry, int, int kind) {
  gReports.push_back({"a", entry.mountPoint, entry.mountOptions, kind});
}
void RecordB(void* context, const MountInfo& entry, int, int kind) {
  gReports.push_back({*static_cast<std::string*>(context), entry.mountPoint, entry.mountOptions, kind});
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

const char* kRoot = "1 0 8:1 / / rw - ext4 /dev/sda1 rw";
const char* kRun = "22 1 0:21 / /run rw - tmpfs tmpfs rw";
const char* kData = "40 1 0:30 / /data rw - xfs /dev/sdb rw";
const char* kDataReadOnly = "40 1 0:30 / /data ro - xfs /dev/sdb rw";

TEST(MountMonitor, ChangesOfATableReachEveryCallbackRemovalsFirst) {
  ScratchDir dir;
  const std::string table = dir.Put("mountinfo", std::string(kRoot) + "\n" + kRun + "\n" + kRun + "\n\n");
  const int fd = open(table.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  MountMonitor monitor;
  std::string second = "b";
  ASSERT_EQ(monitor.RegisterCallback("b-second", &RecordB, &second), StatusCode::Success);
  ASSERT_EQ(monitor.RegisterCallback("a-first", &RecordA, nullptr), StatusCode::Success);
  EXPECT_EQ(monitor.RegisterCallback("a-first", &RecordB, &second), StatusCode::UnexpectedFailure);

  gReports.clear();
  ASSERT_EQ(monitor.ProcessChange(fd), StatusCode::Success);
  // Equal lines are one mount, an empty line none; callbacks in name order.
  ASSERT_EQ(gReports.size(), 4u);
  EXPECT_EQ(gReports[0].who + gReports[0].mountPoint, "a/");
  EXPECT_EQ(gReports[1].who + gReports[1].mountPoint, "b/");
  EXPECT_EQ(gReports[2].who + gReports[2].mountPoint, "a/run");
  for (const Report& r : gReports) EXPECT_EQ(r.kind, MountMonitor::Added);

  monitor.UnregisterCallback("b-second");
  monitor.UnregisterCallback("never-registered");
  const struct {
    std::string table;
    std::vector<std::pair<std::string, int>> reports;
  } steps[] = {
      {std::string(kRoot) + "\n" + kRun + "\n", {}},
      {std::string(kRoot) + "\n" + kRun + "\n" + kData + "\n", {{"/data", 1}}},
      // A remount with other options: the old line goes before the new one comes.
      {std::string(kRoot) + "\n" + kRun + "\n" + kDataReadOnly + "\n", {{"/data", 2}, {"/data", 1}}},
      {std::string(kRoot) + "\n" + kDataReadOnly + "\nnot a mount line\n", {{"/run", 2}}},
  };
  for (const auto& step : steps) {
    dir.Put("mountinfo", step.table);
    gReports.clear();
    ASSERT_EQ(monitor.ProcessChange(fd), StatusCode::Success);
    ASSERT_EQ(gReports.size(), step.reports.size()) << step.table;
    for (size_t i = 0; i < step.reports.size(); ++i) {
      EXPECT_EQ(gReports[i].mountPoint, step.reports[i].first) << step.table;
      EXPECT_EQ(gReports[i].kind, step.reports[i].second) << step.table;
    }
  }
  EXPECT_EQ(gReports.size() == 1 ? gReports[0].options : "", "rw");
  EXPECT_EQ(monitor.ProcessChange(-1), StatusCode::UnexpectedFailure);
  close(fd);
}

TEST(MountMonitor, AddWatchRefusesOtherFilesAndAMissingThreadAndClosesBoth) {
  ScratchDir dir;
  const std::string table = dir.Put("mountinfo", kRoot);
  const std::string other = dir.Put("mounts", kRoot);
  MountMonitor monitor;
  monitor.epollWaitTries = 20;
  const struct {
    const char* name;
    std::string file;
    const char* space;
    StatusCode status;
  } cases[] = {
      {"not a mountinfo file", other, "/proc/self/ns/mnt", StatusCode::InvalidParameter},
      {"not a mount namespace", table, "/proc/self/ns/net", StatusCode::InvalidParameter},
      {"no monitor thread", table, "/proc/self/ns/mnt", StatusCode::InvalidState},
  };
  for (const auto& c : cases) {
    const int fd = open(c.file.c_str(), O_RDONLY);
    const int ns = open(c.space, O_RDONLY);
    if (ns < 0) GTEST_SKIP() << "namespace links cannot be opened here";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(monitor.AddWatch(fd, ns), c.status) << c.name;
    if (c.status == StatusCode::InvalidState) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(IsOpen(fd)) << c.name;
    EXPECT_FALSE(IsOpen(ns)) << c.name;
  }
  EXPECT_EQ(monitor.WatchCount(), 0u);
}

TEST(MountMonitor, StopEndsTheWaitingThreadAndStartMakesANewEpollSet) {
  MountMonitor monitor;
  monitor.epollTimeoutMs = 200;
  ASSERT_EQ(monitor.Start(), StatusCode::Success);
  EXPECT_TRUE(monitor.IsRunning());
  EXPECT_GE(monitor.EpollDescriptor(), 0);
  EXPECT_EQ(monitor.Start(), StatusCode::Success) << "a running monitor starts once";
  const auto before = std::chrono::steady_clock::now();
  monitor.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
  EXPECT_FALSE(monitor.IsRunning());
  EXPECT_EQ(monitor.EpollDescriptor(), -1);
  ASSERT_EQ(monitor.Start(), StatusCode::Success);
  EXPECT_GE(monitor.EpollDescriptor(), 0);
  monitor.Stop();
}

}  // namespace

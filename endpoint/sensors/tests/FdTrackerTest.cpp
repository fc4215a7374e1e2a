#include <gtest/gtest.h>

#include <string>

#include "DescriptorCaches.h"
#include "EventSources.h"
#include "FdTracker.h"

namespace {

constexpr int32_t kTrackedPid = 0x70002000;

struct FdTrackerFixture : ::testing::Test {
  void SetUp() override { EventSources::Instance().descriptors.Clear(); }
  void TearDown() override { EventSources::Instance().descriptors.Clear(); }
  static bool HasTable(int32_t pid) { return EventSources::Instance().descriptors.table.Contains(pid); }
  static uint64_t Generation(int32_t pid) {
    uint64_t generation = UINT64_MAX;
    EventSources::Instance().descriptors.mountNamespaces.Get(pid, generation);
    return generation;
  }
};

TEST(FdTrackerJoinTest, JoiningAndNormalisation) {
  const std::string longDir = "/" + std::string(4990, 'd');
  const struct {
    const char* root;
    std::string dir;
    std::string path;
    std::string joined;
  } cases[] = {
      {"", "", "/a/./b//c/../d/.", "/a/b/d"},
      {"", "", "/../c", "/c"},
      {"", "", "/", "/"},
      {"", "", "/a/b/", "/a/b"},
      {"", "/srv/data", "x", "/srv/data/x"},
      {"", "/srv/data/", "x", "/srv/data/x"},
      {"", "", "x", "/x"},
      {"", ".", "x", "./x"},
      {"", "/a/b", "..", "/a"},
      {"", "/a/b", "../../..", "/"},
      {"", "a", "../c", "a/c"},
      {"", "/w", "", ""},
      {"/var/lib/c1/rootfs", "", "/etc/passwd", "/var/lib/c1/rootfs/etc/passwd"},
      {"/var/lib/c1/rootfs", "/ignored", "/etc/passwd", "/var/lib/c1/rootfs/etc/passwd"},
      // ".." stops at the root prefix, for absolute paths and for directories inside it.
      {"/var/lib/c1/rootfs", "", "/../../etc/shadow", "/var/lib/c1/rootfs/etc/shadow"},
      {"/var/lib/c1/rootfs", "/var/lib/c1/rootfs/srv", "../../../x", "/var/lib/c1/rootfs/x"},
      {"/r", "/elsewhere", "../x", "/x"},
      {"", longDir, "name", "./name"},
      {"", longDir, "name/", "./name"},
      {"", "", std::string(4100, 'n'), "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.dir.substr(0, 40) + " | " + c.path.substr(0, 40));
    EXPECT_EQ(FdTracker::JoinPath(c.root, c.dir, c.path), c.joined);
  }
}

TEST_F(FdTrackerFixture, TrackAndResolveAgainstDirectoriesAndRootPrefix) {
  const int32_t p = kTrackedPid;
  // No working directory known: a stored name stays relative, a resolved one becomes absolute.
  FdTracker::TrackPath(p, 3, -100, "x", false);
  EXPECT_EQ(FdTracker::GetPath(p, 3), "./x");
  EXPECT_EQ(FdTracker::ResolvePath(p, -100, "x"), "/x");

  FdTracker::TrackPath(p, 4, -100, "/srv/data", false);
  FdTracker::TrackPath(p, 5, 4, "x", false);
  FdTracker::TrackPath(p, 6, 99, "x", false);
  EXPECT_EQ(FdTracker::GetPath(p, 5), "/srv/data/x");
  EXPECT_EQ(FdTracker::GetPath(p, 6), "/x");

  EventSources::Instance().descriptors.CacheOf(p)->Put(-200, "/var/lib/c1/rootfs");
  FdTracker::TrackPath(p, 7, -100, "/etc/passwd", false);
  FdTracker::TrackPath(p, 8, -100, "/etc/passwd", true);
  EXPECT_EQ(FdTracker::GetPath(p, 7), "/var/lib/c1/rootfs/etc/passwd");
  EXPECT_EQ(FdTracker::GetPath(p, 8), "/etc/passwd");
  // Resolving applies the prefix whatever the flag.
  EXPECT_EQ(FdTracker::ResolvePath(p, -100, "/etc/hosts"), "/var/lib/c1/rootfs/etc/hosts");
  EXPECT_EQ(FdTracker::GetPath(p, -200), "/var/lib/c1/rootfs");

  // An empty path stores nothing.
  FdTracker::TrackPath(p, 9, -100, "", false);
  EXPECT_FALSE(EventSources::Instance().descriptors.CacheOf(p)->Contains(9));
}

TEST_F(FdTrackerFixture, LookupsOfUnknownProcessesCreateNoTable) {
  EXPECT_EQ(FdTracker::GetPath(kTrackedPid, 3), "");
  EXPECT_EQ(FdTracker::GetPath(kTrackedPid, -100), "");
  EXPECT_EQ(FdTracker::GetPath(kTrackedPid, -200), "");
  EXPECT_FALSE(HasTable(kTrackedPid));
  // A negative descriptor other than the two folder keys is refused, without a table.
  EXPECT_EQ(FdTracker::GetPath(kTrackedPid, -5), "");
  EXPECT_EQ(FdTracker::ResolvePath(kTrackedPid, -5, ""), "");
  EXPECT_FALSE(HasTable(kTrackedPid));
}

TEST_F(FdTrackerFixture, DuplicatesCopyThePathOrAnEmptyOne) {
  const int32_t p = kTrackedPid;
  FdTracker::TrackPath(p, 3, -100, "/etc/passwd", true);
  FdTracker::DuplicateFd(p, 3, 7);
  FdTracker::DuplicateFd(p, 40, 8);
  EXPECT_EQ(FdTracker::GetPath(p, 7), "/etc/passwd");
  std::string stored = "unset";
  ASSERT_TRUE(EventSources::Instance().descriptors.CacheOf(p)->Get(8, stored));
  EXPECT_EQ(stored, "");
  FdTracker::DuplicateFd(p, 3, -100);
  EXPECT_EQ(FdTracker::GetPath(p, -100), "/etc/passwd");
}

TEST_F(FdTrackerFixture, PivotRootFollowsTheMountNamespaceGeneration) {
  const int32_t a = kTrackedPid, b = kTrackedPid + 1, outside = kTrackedPid + 2;
  FdTracker::TrackPath(outside, -100, -100, "/home", true);
  FdTracker::InheritOnFork(1, outside);
  FdTracker::StartMountNamespace(a);
  FdTracker::TrackPath(a, -100, -100, "/run/c1", true);
  FdTracker::TrackPath(a, 3, -100, "/run/c1/config", true);
  FdTracker::InheritOnFork(a, b);
  EXPECT_EQ(Generation(b), Generation(a));
  EXPECT_NE(Generation(a), Generation(outside));
  EXPECT_EQ(FdTracker::GetPath(b, 3), "/run/c1/config");
  EXPECT_EQ(FdTracker::GetPath(b, -100), "/run/c1");

  FdTracker::ApplyPivotRoot(b, "/newroot", false);
  EXPECT_EQ(FdTracker::GetPath(a, -200), "/newroot");
  EXPECT_EQ(FdTracker::GetPath(b, -200), "/newroot");
  EXPECT_EQ(FdTracker::GetPath(outside, -200), "");
  // "." makes the working directory the root.
  FdTracker::ApplyPivotRoot(a, ".", false);
  EXPECT_EQ(FdTracker::GetPath(a, -200), "/run/c1");
  EXPECT_EQ(FdTracker::GetPath(b, -200), "/run/c1");
  // In a Kubernetes pod pivot_root is not followed.
  FdTracker::ApplyPivotRoot(a, "/other", true);
  EXPECT_EQ(FdTracker::GetPath(a, -200), "/run/c1");
  // The child's table is a copy: later changes of the parent stay the parent's.
  FdTracker::TrackPath(a, 4, -100, "/late", true);
  EXPECT_EQ(FdTracker::GetPath(b, 4), "");
}

TEST_F(FdTrackerFixture, ExitAndPruneForgetTablesAndGenerations) {
  const int32_t a = kTrackedPid, b = kTrackedPid + 1, c = kTrackedPid + 2;
  for (const int32_t p : {a, b, c}) {
    FdTracker::TrackPath(p, 3, -100, "/f", true);
    FdTracker::StartMountNamespace(p);
  }
  FdTracker::DropOnExit(a);
  EXPECT_FALSE(HasTable(a));
  EXPECT_EQ(Generation(a), UINT64_MAX);
  FdTracker::PruneDead({c});
  EXPECT_FALSE(HasTable(b));
  EXPECT_EQ(Generation(b), UINT64_MAX);
  EXPECT_TRUE(HasTable(c));
  EXPECT_EQ(FdTracker::GetPath(c, 3), "/f");
  EXPECT_NE(Generation(c), UINT64_MAX);
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MountInfo.h"

namespace {

TEST(MountInfo, LinesParseIntoTheirFields) {
  struct Case {
    const char* line;
    int32_t status;
    std::string mountPoint, fsType, source, superOptions;
    std::vector<std::string> optional;
  };
  const std::vector<Case> cases = {
      {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue", 0, "/mnt2",
       "ext3", "/dev/root", "rw,errors=continue", {"master:1"}},
      {"22 1 0:21 / /run  rw shared:5 shared:6 - tmpfs tmpfs rw", 0, "/run", "tmpfs", "tmpfs", "rw",
       {"shared:5", "shared:6"}},
      {"22 1 0:21 / /run rw - tmpfs", 0, "/run", "tmpfs", "", "", {}},
      {"22 1 0:21 / /run rw shared:1", 0, "/run", "", "", "", {"shared:1"}},
      {"22 1 0:21 / /run", StatusCode::InvalidState, "", "", "", "", {}},
      {"nospaces", StatusCode::InvalidFormat, "", "", "", "", {}},
      {"", StatusCode::UnexpectedFailure, "", "", "", "", {}},
  };
  for (const Case& c : cases) {
    MountInfo info;
    info.line = c.line;
    EXPECT_EQ(static_cast<int32_t>(info.Parse()), c.status) << c.line;
    EXPECT_EQ(info.parsed, c.status == 0) << c.line;
    if (c.status != 0) continue;
    EXPECT_EQ(info.mountPoint, c.mountPoint) << c.line;
    EXPECT_EQ(info.fsType, c.fsType) << c.line;
    EXPECT_EQ(info.source, c.source) << c.line;
    EXPECT_EQ(info.superOptions, c.superOptions) << c.line;
    EXPECT_EQ(info.optionalFields, c.optional) << c.line;
  }
}

TEST(MountInfo, TheMountPathJoinsRootAndMountPoint) {
  struct Case {
    const char* line;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"1 0 8:1 / /srv rw - ext4 /dev/sda1 rw", "/srv"},
      {"1 0 8:1 /sub/ /srv rw - ext4 /dev/sda1 rw", "/sub/srv"},
      {"1 0 8:1 /sub /srv rw - ext4 /dev/sda1 rw", "/sub/srv"},
  };
  for (const Case& c : cases) {
    MountInfo info;
    info.line = c.line;
    ASSERT_EQ(info.Parse(), 0);
    EXPECT_EQ(info.GetMountPath(), c.path) << c.line;
  }
  EXPECT_EQ(MountInfo{}.GetMountPath(), "");
}

TEST(FilesystemLists, TheTypeDecidesWhetherAMountIsMarked) {
  struct Case {
    const char* name;
    std::string type;
    bool ignoreUnknown;
    std::set<std::string> monitored, ignored;
    bool useDefaults;
    bool expectIgnored;
  };
  const std::vector<Case> cases = {
      {"default monitored", "ext4", true, {}, {}, true, false},
      {"default monitored without the defaults", "ext4", true, {}, {}, false, true},
      {"default ignored", "proc", false, {}, {}, true, true},
      {"user monitor overrides default ignore", "proc", true, {"proc"}, {}, true, false},
      {"user ignore beats user monitor", "nfs", false, {"nfs"}, {"nfs"}, true, true},
      {"user ignore of a default monitored", "tmpfs", false, {}, {"tmpfs"}, true, true},
      {"unknown with ignore-unknown", "ramfs", true, {}, {}, true, true},
      {"unknown without ignore-unknown", "ramfs", false, {}, {}, true, false},
      {"unknown but user monitored", "ramfs", true, {"ramfs"}, {}, true, false},
  };
  for (const Case& c : cases) {
    FilesystemLists lists;
    lists.ignoreUnknownFilesystems = c.ignoreUnknown;
    lists.monitored = c.monitored;
    lists.ignored = c.ignored;
    EXPECT_EQ(lists.IsIgnored(c.type, c.useDefaults), c.expectIgnored) << c.name;
  }
}

}  // namespace

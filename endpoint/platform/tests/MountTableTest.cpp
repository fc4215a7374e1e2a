#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "HostPaths.h"
#include "SystemLib.h"
#include "support/TestFiles.h"

namespace {

using SystemLib::MountEntry;

TEST(MountTable, EntriesOfTheFixture) {
  std::vector<MountEntry> list;
  ASSERT_EQ(SystemLib::ReadMountFile(DataPath("mounts/mtab"), false, list), 0);
  struct Expected {
    const char* mountPoint;
    const char* device;
    const char* type;
    const char* options;
  } expected[] = {
      {"/", "/dev/vda1", "ext4", "rw,relatime"},
      {"/proc", "proc", "proc", "rw,nosuid,nodev,noexec,relatime"},
      // The bind mount of the same device is listed once; another device on the same point stays.
      {"/srv/data", "/dev/vda1", "ext4", "rw,relatime"},
      {"/srv/data", "/dev/vdb1", "ext4", "rw,relatime"},
      {"/media/My Disk", "/dev/vdc1", "vfat", "rw,uid=1000"},
      {"/mnt/tab\\name", "//files/share\tx", "cifs", "ro"},
  };
  ASSERT_EQ(list.size(), std::size(expected));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].mountPoint, expected[i].mountPoint);
    EXPECT_EQ(list[i].device, expected[i].device);
    EXPECT_EQ(list[i].type, expected[i].type);
    EXPECT_EQ(list[i].options, expected[i].options);
    EXPECT_EQ(list[i].totalBytes, 0u);
    EXPECT_EQ(list[i].blockSize, 0u);
    EXPECT_EQ(list[i].fileSystemId, 0u);
  }
  // A second read of the same table into the same list adds nothing.
  ASSERT_EQ(SystemLib::ReadMountFile(DataPath("mounts/mtab"), true, list), 0);
  EXPECT_EQ(list.size(), std::size(expected));
}

TEST(MountTable, Failures) {
  TempDir dir;
  std::vector<MountEntry> list(1);
  list[0].mountPoint = "/kept";
  EXPECT_EQ(SystemLib::ReadMountFile(dir.Path() + "/missing", false, list), StatusCode::NotFound);
  // A folder opens as a stream but cannot be read.
  EXPECT_EQ(SystemLib::ReadMountFile(dir.Path(), false, list), StatusCode::IoError);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].mountPoint, "/kept");
}

TEST(MountTable, FiguresOfTheHost) {
  TempDir dir;
  std::string table = dir.Write("mtab", "/dev/root / ext4 rw 0 0\nnone " + dir.Path() +
                                            "/gone tmpfs rw 0 0\n");
  std::vector<MountEntry> list;
  ASSERT_EQ(SystemLib::ReadMountFile(table, true, list), 0);
  ASSERT_EQ(list.size(), 2u);
  struct statvfs root;
  ASSERT_EQ(statvfs("/", &root), 0);
  EXPECT_EQ(list[0].totalBlocks, root.f_blocks);
  EXPECT_EQ(list[0].totalBytes, root.f_frsize * root.f_blocks);
  EXPECT_EQ(list[0].fragmentSize, root.f_frsize);
  EXPECT_EQ(list[0].blockSize, root.f_bsize);
  EXPECT_EQ(list[0].totalInodes, root.f_files);
  EXPECT_GT(list[0].totalBytes, 0u);
  // A mount point whose figures cannot be read is still listed.
  EXPECT_EQ(list[1].totalBytes, 0u);
}

TEST(MountTable, GetMountPointsFallsBackToProcMounts) {
  TempDir dir;
  dir.Write("proc/mounts", "/dev/root / ext4 rw 0 0\n");
  HostPaths::SetRoot(dir.Path());
  std::vector<MountEntry> list;
  EXPECT_EQ(SystemLib::GetMountPoints(list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_GT(list[0].totalBytes, 0u);

  dir.Write("etc/mtab", "/dev/root / ext4 rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n");
  list.clear();
  EXPECT_EQ(SystemLib::GetMountPoints(list), 0);
  EXPECT_EQ(list.size(), 2u);

  HostPaths::SetRoot(dir.Path() + "/nothing");
  EXPECT_EQ(SystemLib::GetMountPoints(list), StatusCode::NotFound);
  HostPaths::SetRoot("");

  list.clear();
  ASSERT_EQ(SystemLib::GetMountPoints(list), 0);
  EXPECT_FALSE(list.empty());
}

// A file system that does not answer, as a dead network mount.
struct DeadMount {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> calls{0};
  std::atomic<int> returned{0};
};
DeadMount* gDead = nullptr;

int BlockingStatvfs(const char* path, struct statvfs* figures) {
  if (strcmp(path, "/mnt/dead") == 0) {
    ++gDead->calls;
    std::unique_lock<std::mutex> lock(gDead->mutex);
    gDead->released.wait(lock, [] { return gDead->release; });
    ++gDead->returned;
    errno = EIO;
    return -1;
  }
  return statvfs(path, figures);
}

TEST(MountTable, DeadMountDoesNotHangTheRead) {
  // Never destroyed: the abandoned worker may still be leaving the blocking call.
  static DeadMount dead;
  gDead = &dead;
  SystemLib::SetFiguresReader(BlockingStatvfs, std::chrono::milliseconds(200));
  TempDir dir;
  std::string table =
      dir.Write("mtab", "/dev/root / ext4 rw 0 0\nserver:/x /mnt/dead nfs4 rw 0 0\n"
                        "tmpfs /dev/shm tmpfs rw 0 0\n");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<MountEntry> list;
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(SystemLib::ReadMountFile(table, true, list), 0);
    auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(waited, std::chrono::seconds(3));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_GT(list[0].totalBytes, 0u);
    EXPECT_EQ(list[1].totalBytes, 0u);
    EXPECT_GT(list[2].totalBytes, 0u);
  }
  // The second read passed the hung mount over instead of asking it again.
  EXPECT_EQ(dead.calls.load(), 1);
  {
    std::lock_guard<std::mutex> lock(dead.mutex);
    dead.release = true;
  }
  dead.released.notify_all();
  while (dead.returned.load() < dead.calls.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SystemLib::ResetFiguresReader();
}

}  // namespace

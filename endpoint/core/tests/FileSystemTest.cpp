#include "FileSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "support/ScratchDir.h"

namespace {

TEST(FileSystemTest, StatPathDescribesEntries) {
  ScratchDir dir;
  const std::string file = dir.Put("file", "12345", 0640);
  ASSERT_EQ(symlink(file.c_str(), (dir / "link").c_str()), 0);
  const struct {
    std::string path;
    std::string storedPath;
    uint32_t type;
    uint64_t size;
  } cases[] = {
      {"/tmp", "/tmp/", S_IFDIR, 0},
      {dir.Path() + "/", dir.Path() + "/", S_IFDIR, 0},
      {file, file, S_IFREG, 5},
      {dir / "link", dir / "link", S_IFREG, 5},
      {"/dev/null", "/dev/null", S_IFCHR, 0},
  };
  for (const auto& c : cases) {
    FileInfo info;
    info.size = 77;
    ASSERT_EQ(FileSystem::StatPath(c.path, info, false, -1), StatusCode::Success) << c.path;
    EXPECT_EQ(info.path, c.storedPath);
    EXPECT_EQ(info.mode & S_IFMT, c.type) << c.path;
    EXPECT_EQ(info.size, c.size) << c.path;
    EXPECT_EQ(info.modified.seconds, 0) << c.path;
  }
  FileInfo info;
  ASSERT_EQ(FileSystem::StatPath(file, info, false, -1), StatusCode::Success);
  EXPECT_EQ(info.mode & 07777, 0640u);
}

TEST(FileSystemTest, StatPathFailures) {
  ScratchDir dir;
  const std::string file = dir.Put("file", "x");
  const struct {
    std::string path;
    StatusCode expected;
  } cases[] = {
      {"", StatusCode::InvalidParameter},
      {dir / "missing", StatusCode::FailedToResolveFilePath},
      {file + "/below", StatusCode::FailedToResolveFilePath},
  };
  for (const auto& c : cases) {
    FileInfo info;
    info.path = "untouched";
    EXPECT_EQ(FileSystem::StatPath(c.path, info, true, -1), c.expected) << c.path;
    EXPECT_EQ(info.path, "untouched");
  }
  FileInfo info;
  EXPECT_EQ(FileSystem::StatDescriptor(-1, info, false), StatusCode::UnexpectedFailure);
  const int fd = open(file.c_str(), O_RDONLY);
  close(fd);
  EXPECT_EQ(FileSystem::StatDescriptor(fd, info, false), StatusCode::InvalidParameter);
}

TEST(FileSystemTest, TimesOnlyWhenAsked) {
  ScratchDir dir;
  const std::string file = dir.Put("file", "x");
  const timespec times[2] = {{1000, 111}, {2000, 222}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  FileInfo info;
  ASSERT_EQ(FileSystem::StatPath(file, info, true, -1), StatusCode::Success);
  EXPECT_EQ(info.accessed.seconds, 1000);
  EXPECT_EQ(info.accessed.nanoseconds, 111);
  EXPECT_EQ(info.modified.seconds, 2000);
  EXPECT_EQ(info.modified.nanoseconds, 222);
  EXPECT_GT(info.changed.seconds, 2000);
}

TEST(FileSystemTest, ACallersDescriptorIsUsedAndStaysOpen) {
  ScratchDir dir;
  const std::string file = dir.Put("file", "abc");
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(file.c_str()), 0);
  FileInfo info;
  ASSERT_EQ(FileSystem::StatPath(file, info, false, fd), StatusCode::Success);
  EXPECT_EQ(info.path, file);
  EXPECT_EQ(info.size, 3u);
  EXPECT_EQ(fcntl(fd, F_GETFD) >= 0, true);
  close(fd);
}

TEST(FileSystemTest, AFifoWithoutWriterDoesNotBlock) {
  ScratchDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto stat = std::async(std::launch::async, [&] {
    FileInfo info;
    const StatusCode status = FileSystem::StatPath(fifo, info, false, -1);
    return std::make_pair(status, info.mode);
  });
  if (stat.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Free the blocked open so that the test ends.
    const int unblock = open(fifo.c_str(), O_RDWR);
    stat.wait();
    close(unblock);
    FAIL() << "StatPath blocked on a FIFO";
  }
  const auto [status, mode] = stat.get();
  EXPECT_EQ(status, StatusCode::Success);
  EXPECT_TRUE(S_ISFIFO(mode));
}

}  // namespace

#include "File.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Buffer.h"
#include "Memory.h"
#include "SystemStatus.h"
#include "support/ScratchDir.h"

namespace {

bool IsOpenDescriptor(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { umask(022); }
  ScratchDir dir;
};

TEST_F(FileTest, OpenRefusesPathsItCannotUse) {
  const std::string sock = dir / "sock";
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto cases = UnreadablePaths(dir);
  cases.push_back({sock, StatusCode::InvalidType});
  for (const auto& c : cases) {
    File file;
    EXPECT_EQ(file.OpenRead(c.path, O_RDONLY), c.expected) << c.path;
    EXPECT_FALSE(file.IsOpen()) << c.path;
  }
  close(s);
}

TEST_F(FileTest, FailedOpenKeepsThePreviousDescriptor) {
  File file;
  ASSERT_EQ(file.OpenRead(dir.Put("a", "abc"), O_RDONLY), StatusCode::Success);
  const int before = file.Descriptor();
  EXPECT_EQ(file.OpenRead(dir / "missing", O_RDONLY), StatusCode::ExternalFailure);
  EXPECT_EQ(SystemStatus::Get(), ENOENT);
  EXPECT_EQ(file.Descriptor(), before);
  EXPECT_TRUE(IsOpenDescriptor(before));

  ASSERT_EQ(file.OpenRead(dir.Put("b", "x"), O_RDONLY), StatusCode::Success);
  EXPECT_NE(file.Descriptor(), before);
  EXPECT_FALSE(IsOpenDescriptor(before));
}

TEST_F(FileTest, FailedSeekAfterTheOpenKeepsThePreviousDescriptor) {
  // A terminal cannot be positioned: the seek to the end fails after the open succeeded.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    GTEST_SKIP() << "no pseudo-terminal to open (is devpts mounted on /dev/pts?): "
                 << strerror(errno);
  }
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  File file;
  ASSERT_EQ(file.OpenRead(dir.Put("a", "abc"), O_RDONLY), StatusCode::Success);
  const int before = file.Descriptor();
  EXPECT_EQ(file.Open(ptsname(master), false, false, O_RDWR | O_NOCTTY, 0, true),
            StatusCode::ExternalFailure);
  EXPECT_EQ(file.Descriptor(), before);
  EXPECT_TRUE(IsOpenDescriptor(before));
  close(master);
}

TEST_F(FileTest, OpenReadLeavesTheDescriptorBlockingUnlessAsked) {
  const std::string path = dir.Put("a", "abc");
  File file;
  ASSERT_EQ(file.OpenRead(path, O_RDONLY), StatusCode::Success);
  EXPECT_EQ(fcntl(file.Descriptor(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(file.OpenRead(path, O_RDONLY | O_NONBLOCK), StatusCode::Success);
  EXPECT_NE(fcntl(file.Descriptor(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(file.Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FileTest, OpenWriteCreatesWithModeAndAppendsWithSeekToEnd) {
  const std::string path = dir / "log";
  File file;
  ASSERT_EQ(file.OpenWrite(path, O_WRONLY, false, 0600), StatusCode::Success);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(file.WriteAll("one", 3), 3);
  ASSERT_EQ(file.OpenWrite(path, O_WRONLY, true, 0600), StatusCode::Success);
  EXPECT_EQ(file.WriteAll("two", 3), 3);
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(ReadWhole(path), "onetwo");
}

TEST_F(FileTest, OpenWriteDoesNotFollowAPlantedLink) {
  const std::string target = dir.Put("target", "keep");
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  File file;
  EXPECT_EQ(file.OpenWrite(link, O_WRONLY, false, 0600), StatusCode::ExternalFailure);
  EXPECT_EQ(SystemStatus::Get(), ELOOP);
  EXPECT_EQ(ReadWhole(target), "keep");
}

TEST_F(FileTest, ReadAndWriteRefuseBadArguments) {
  File file;
  char buffer[8];
  EXPECT_EQ(file.Read(buffer, sizeof buffer, false), -1);
  EXPECT_EQ(file.Write(buffer, sizeof buffer, true), -1);
  ASSERT_EQ(file.OpenRead(dir.Put("a", "abc"), O_RDWR), StatusCode::Success);
  EXPECT_EQ(file.Read(nullptr, 4, false), -1);
  EXPECT_EQ(file.Read(buffer, 2147483648ull, false), -1);
  EXPECT_EQ(file.Write(nullptr, 4, false), -1);
  EXPECT_EQ(file.Write(buffer, 2147483648ull, true), -1);
  EXPECT_EQ(file.Read(buffer, 0, true), 0);

  File writeOnly;
  ASSERT_EQ(writeOnly.OpenRead(dir / "a", O_WRONLY), StatusCode::Success);
  EXPECT_EQ(writeOnly.Read(buffer, sizeof buffer, false), -1);
  EXPECT_EQ(SystemStatus::Get(), EBADF);
}

TEST_F(FileTest, ReadFullyCollectsAPipeUntilItsEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  File reader, writer;
  ASSERT_EQ(reader.Attach(fds[0]), StatusCode::Success);
  ASSERT_EQ(writer.Attach(fds[1]), StatusCode::Success);
  ASSERT_EQ(writer.Write("01234", 5, false), 5);
  ASSERT_EQ(writer.Write("56789", 5, true), 5);
  writer.Close();
  char buffer[64];
  EXPECT_EQ(reader.Read(buffer, sizeof buffer, true), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(reader.Read(buffer, sizeof buffer, true), 0);
}

TEST_F(FileTest, ReadWithoutFullyMakesOneCall) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  File reader;
  ASSERT_EQ(reader.Attach(fds[0]), StatusCode::Success);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  char buffer[64];
  EXPECT_EQ(reader.Read(buffer, sizeof buffer, false), 3);
  close(fds[1]);
  EXPECT_EQ(reader.Read(buffer, sizeof buffer, false), 0);
}

TEST_F(FileTest, SizeSeekAndAttach) {
  File file;
  uint64_t size = 99;
  EXPECT_EQ(file.GetSize(size), StatusCode::InvalidState);
  EXPECT_EQ(file.Seek(0, SEEK_SET), StatusCode::InvalidParameter);
  EXPECT_EQ(file.Attach(-1), StatusCode::InvalidParameter);
  EXPECT_EQ(size, 99u);

  ASSERT_EQ(file.OpenRead(dir.Put("a", "0123456789"), O_RDONLY), StatusCode::Success);
  ASSERT_EQ(file.GetSize(size), StatusCode::Success);
  EXPECT_EQ(size, 10u);
  uint64_t position = 0;
  ASSERT_EQ(file.Seek(-3, SEEK_END, &position), StatusCode::Success);
  EXPECT_EQ(position, 7u);
  char buffer[8];
  EXPECT_EQ(file.Read(buffer, sizeof buffer, true), 3);
  EXPECT_EQ(file.Seek(-100, SEEK_SET), StatusCode::ExternalFailure);
  EXPECT_EQ(SystemStatus::Get(), EINVAL);

  const int previous = file.Descriptor();
  const int other = open(dir.Put("b", "").c_str(), O_RDONLY);
  ASSERT_EQ(file.Attach(other), StatusCode::Success);
  EXPECT_EQ(file.Descriptor(), other);
  EXPECT_FALSE(IsOpenDescriptor(previous));
}

TEST_F(FileTest, MovedHandleOwnsTheDescriptor) {
  File first;
  ASSERT_EQ(first.OpenRead(dir.Put("a", "x"), O_RDONLY), StatusCode::Success);
  const int fd = first.Descriptor();
  File second(std::move(first));
  EXPECT_FALSE(first.IsOpen());
  EXPECT_EQ(second.Descriptor(), fd);
  {
    File third;
    third = std::move(second);
  }
  EXPECT_FALSE(IsOpenDescriptor(fd));
}

TEST_F(FileTest, WriteFileCreatesOnly) {
  const std::string path = dir / "new";
  ASSERT_EQ(File::WriteFile(path, "hello", 5), StatusCode::Success);
  EXPECT_EQ(ReadWhole(path), "hello");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(File::WriteFile(path, "other", 5), StatusCode::AlreadyExists);
  EXPECT_EQ(ReadWhole(path), "hello");
  EXPECT_EQ(File::WriteFile(dir / "empty", "", 0), StatusCode::Success);
  EXPECT_EQ(ReadWhole(dir / "empty"), "");
  EXPECT_EQ(File::WriteFile("", "x", 1), StatusCode::InvalidParameter);
  EXPECT_EQ(File::WriteFile(dir / "missing/x", "x", 1), StatusCode::ExternalFailure);
}

TEST_F(FileTest, WriteFileIsNotSteeredByAPlantedLink) {
  // The link points at a file that does not exist yet: following it would create the target.
  const std::string target = dir / "victim";
  const std::string link = dir / "planted";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(File::WriteFile(link, "evil", 4), StatusCode::AlreadyExists);
  EXPECT_FALSE(Exists(target));
}

TEST_F(FileTest, MoveRenamesAndGuardsTheDestination) {
  const std::string a = dir.Put("a", "A");
  const std::string b = dir.Put("b", "B");
  EXPECT_EQ(File::Move(a, a, false), StatusCode::Success);
  EXPECT_EQ(ReadWhole(a), "A");
  EXPECT_EQ(File::Move(a, b, false), StatusCode::AlreadyExists);
  EXPECT_EQ(ReadWhole(a), "A");
  EXPECT_EQ(ReadWhole(b), "B");
  EXPECT_EQ(File::Move(a, b, true), StatusCode::Success);
  EXPECT_FALSE(Exists(a));
  EXPECT_EQ(ReadWhole(b), "A");
  EXPECT_EQ(File::Move(dir / "missing", dir / "c", false), StatusCode::ExternalFailure);
  EXPECT_EQ(File::Move("", b, false), StatusCode::InvalidParameter);
  EXPECT_EQ(File::Move(b, "", false), StatusCode::InvalidParameter);
}

class CrossDeviceTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    struct stat here, there;
    if (stat("/dev/shm", &there) != 0 || stat(dir.Path().c_str(), &here) != 0 ||
        here.st_dev == there.st_dev)
      GTEST_SKIP() << "no second file system at /dev/shm";
    other = std::make_unique<ScratchDir>("/dev/shm");
  }
  std::unique_ptr<ScratchDir> other;
};

TEST_F(CrossDeviceTest, MoveCopiesATreeAndRemovesTheSource) {
  const std::string tree = dir / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0750), 0);
  ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
  dir.Put("tree/a", "alpha", 0640);
  dir.Put("tree/sub/b", std::string(40000, 'b'));
  ASSERT_EQ(symlink("a", (tree + "/link").c_str()), 0);

  const std::string moved = *other / "moved";
  ASSERT_EQ(File::Move(tree, moved, false), StatusCode::Success);
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ(ReadWhole(moved + "/a"), "alpha");
  EXPECT_EQ(ModeOf(moved + "/a"), 0640u);
  EXPECT_EQ(ModeOf(moved + "/sub"), 0700u);
  EXPECT_EQ(ReadWhole(moved + "/sub/b"), std::string(40000, 'b'));
  EXPECT_EQ(ReadWhole(moved + "/link"), "alpha");
}

TEST_F(CrossDeviceTest, MoveRefusesALinkLoopInsteadOfRecursingForever) {
  const std::string tree = dir / "loop";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(symlink(".", (tree + "/self").c_str()), 0);
  EXPECT_EQ(File::Move(tree, *other / "loop", false), StatusCode::ExternalFailure);
  EXPECT_TRUE(Exists(tree + "/self"));
}

TEST_F(CrossDeviceTest, MoveOverwritesAFileOnAnotherFileSystem) {
  const std::string source = dir.Put("s", "new");
  const std::string target = other->Put("t", "old");
  EXPECT_EQ(File::Move(source, target, false), StatusCode::AlreadyExists);
  EXPECT_EQ(File::Move(source, target, true), StatusCode::Success);
  EXPECT_EQ(ReadWhole(target), "new");
  EXPECT_FALSE(Exists(source));
}

TEST_F(FileTest, CopyKeepsContentAndPermissions) {
  const std::string big(100000, 'q');
  const std::string source = dir.Put("s", big, 0751);
  ASSERT_EQ(File::Copy(source, dir / "d", false), StatusCode::Success);
  EXPECT_EQ(ReadWhole(dir / "d"), big);
  EXPECT_EQ(ModeOf(dir / "d"), 0751u & ~022u);

  dir.Put("e", "old");
  EXPECT_EQ(File::Copy(source, dir / "e", false), StatusCode::AlreadyExists);
  EXPECT_EQ(ReadWhole(dir / "e"), "old");
  EXPECT_EQ(File::Copy(source, dir / "e", true), StatusCode::Success);
  EXPECT_EQ(ReadWhole(dir / "e"), big);

  ASSERT_EQ(mkdir((dir / "emptydir").c_str(), 0755), 0);
  EXPECT_EQ(File::Copy(source, dir / "emptydir", true), StatusCode::Success);
  EXPECT_EQ(ReadWhole(dir / "emptydir"), big);

  struct Case {
    std::string source, destination;
    int32_t expected;
  } failures[] = {
      {"", dir / "x", StatusCode::InvalidParameter},
      {source, "", StatusCode::InvalidParameter},
      {dir / "missing", dir / "x", StatusCode::IoError},
      {dir.Path(), dir / "x", StatusCode::InvalidType},
  };
  for (const auto& c : failures)
    EXPECT_EQ(File::Copy(c.source, c.destination, false), c.expected) << c.source;
  EXPECT_FALSE(Exists(dir / "x"));
}

TEST_F(FileTest, CopyOfASourceThatEndsEarlyKeepsTheOldDestination) {
  // sysfs reports 4096 bytes for files that hold a few.
  const std::string short_source = "/sys/devices/system/cpu/online";
  struct stat st;
  if (stat(short_source.c_str(), &st) != 0 || st.st_size != 4096) GTEST_SKIP() << "no sysfs";
  const std::string destination = dir.Put("d", "precious");
  EXPECT_EQ(File::Copy(short_source, destination, true), StatusCode::ReadFileFailed);
  EXPECT_EQ(ReadWhole(destination), "precious");
  EXPECT_EQ(File::Copy(short_source, dir / "fresh", false), StatusCode::ReadFileFailed);
  EXPECT_FALSE(Exists(dir / "fresh"));
  // Nothing is left behind beside the destination either.
  EXPECT_EQ(system(("test $(ls -A " + dir.Path() + " | wc -l) -eq 1").c_str()), 0);
}

TEST_F(FileTest, RemoveFilesDirectoriesAndLinks) {
  const std::string file = dir.Put("f", "x");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);

  EXPECT_EQ(File::Remove(""), StatusCode::InvalidParameter);
  EXPECT_EQ(File::Remove(dir / "missing"), StatusCode::NotFound);
  EXPECT_EQ(File::Remove(dir / "d"), StatusCode::IoError);
  EXPECT_EQ(File::Remove(file), StatusCode::Success);
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(File::Remove(dir / "dangling"), StatusCode::Success);
  EXPECT_FALSE(Exists(dir / "dangling"));

  dir.Put("d/inner", "x");
  EXPECT_EQ(File::RemoveDirectory(""), StatusCode::InvalidParameter);
  EXPECT_EQ(File::RemoveDirectory(dir / "d/inner"), StatusCode::InvalidParameter);
  EXPECT_EQ(File::RemoveDirectory(dir / "d"), StatusCode::IoError);
  ASSERT_EQ(File::Remove(dir / "d/inner"), StatusCode::Success);
  EXPECT_EQ(File::RemoveDirectory(dir / "d"), StatusCode::Success);
  EXPECT_FALSE(Exists(dir / "d"));
}

TEST_F(FileTest, CreateDirectory) {
  EXPECT_EQ(File::CreateDirectory("", 0700), StatusCode::InvalidParameter);
  EXPECT_EQ(File::CreateDirectory(dir / "new", 0710), StatusCode::Success);
  EXPECT_EQ(ModeOf(dir / "new"), 0710u);
  EXPECT_EQ(File::CreateDirectory(dir / "new", 0700), StatusCode::ExternalFailure);
  EXPECT_EQ(SystemStatus::Get(), EEXIST);
  EXPECT_EQ(File::CreateDirectory(dir / "a/b", 0700), StatusCode::ExternalFailure);
}

TEST_F(FileTest, RemoveTreeStaysInsideTheTree) {
  ScratchDir outside;
  const std::string keep = outside.Put("keep", "x");
  const std::string tree = dir / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/a/b").c_str(), 0755), 0);
  dir.Put("tree/a/b/f", "x");
  dir.Put("tree/g", "x");
  ASSERT_EQ(symlink(outside.Path().c_str(), (tree + "/a/out").c_str()), 0);

  EXPECT_EQ(PlatformFile::RemoveTree(""), StatusCode::InvalidParameter);
  EXPECT_EQ(PlatformFile::RemoveTree(dir / "missing"), StatusCode::ExternalFailure);
  EXPECT_EQ(PlatformFile::RemoveTree(tree), StatusCode::Success);
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(Exists(keep));
  EXPECT_EQ(PlatformFile::RemoveTree(dir.Put("single", "x")), StatusCode::Success);
  EXPECT_FALSE(Exists(dir / "single"));
}

TEST_F(FileTest, RestrictToOwner) {
  const std::string path = dir.Put("secret", "x", 0666);
  EXPECT_EQ(PlatformFile::RestrictToOwner(""), StatusCode::InvalidInput);
  EXPECT_EQ(PlatformFile::RestrictToOwner(dir / "missing"), StatusCode::NotPermitted);
  EXPECT_EQ(PlatformFile::RestrictToOwner(path), StatusCode::Success);
  EXPECT_EQ(ModeOf(path), 0600u);
}

std::string Text(const Buffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
}

TEST_F(FileTest, ReadFileOfRegularFiles) {
  struct Case {
    size_t size;
    bool addZero;
  } cases[] = {{0, false}, {0, true}, {1, false}, {8191, true}, {8192, false}, {100000, true}};
  for (const auto& c : cases) {
    std::string content(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 26);
    const std::string path = dir.Put("f" + std::to_string(c.size), content);
    Buffer buffer;
    ASSERT_EQ(File::ReadFile(path, buffer, c.addZero, 1 << 20), StatusCode::Success) << c.size;
    ASSERT_EQ(buffer.GetSize(), c.size + (c.addZero ? 1 : 0)) << c.size;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()), c.size), content);
    if (c.addZero) {
      EXPECT_EQ(buffer.GetData()[c.size], 0);
    }

    Buffer raw;
    ASSERT_EQ(File::ReadFileRaw(path, raw, 1 << 20), StatusCode::Success);
    EXPECT_EQ(Text(raw), content);

    void* block = nullptr;
    uint64_t size = 99;
    ASSERT_EQ(File::ReadFileAlloc(path, block, size, c.addZero, 1 << 20), StatusCode::Success);
    EXPECT_EQ(size, c.size + (c.addZero ? 1 : 0));
    if (c.size == 0 && !c.addZero) {
      EXPECT_EQ(block, nullptr);
    } else {
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(std::string(static_cast<const char*>(block), c.size), content);
      EXPECT_EQ(static_cast<const char*>(block)[c.size], 0);
    }
    Memory::Free(block);
  }
}

// BPF programs come and go in the symbol table while other tests run; the rest stays put.
std::string WithoutBpfSymbols(const std::string& text) {
  std::string kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + start, end - start);
    if (line.find("[bpf]") == std::string_view::npos) kept.append(line);
    start = end;
  }
  return kept;
}

TEST_F(FileTest, ReadFileOfProcfsFilesThatReportNoSize) {
  // Larger than one 16 KiB chunk.
  const std::string path = "/proc/kallsyms";
  const std::string expected = WithoutBpfSymbols(ReadWhole(path));
  if (expected.size() <= 16384) GTEST_SKIP() << "no large procfs file";
  Buffer buffer;
  ASSERT_EQ(File::ReadFile(path, buffer, true, 1ull << 30), StatusCode::Success);
  ASSERT_GT(buffer.GetSize(), 0u);
  const char* data = reinterpret_cast<const char*>(buffer.GetData());
  EXPECT_EQ(data[buffer.GetSize() - 1], 0);
  EXPECT_EQ(WithoutBpfSymbols(std::string(data, buffer.GetSize() - 1)), expected);
  void* block = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(File::ReadFileAlloc(path, block, size, false, 1ull << 30), StatusCode::Success);
  EXPECT_EQ(WithoutBpfSymbols(std::string(static_cast<const char*>(block), size)), expected);
  EXPECT_EQ(static_cast<const char*>(block)[size], 0);
  Memory::Free(block);
}

TEST_F(FileTest, ReadFileFailuresLeaveTheBufferAlone) {
  const std::string big = dir.Put("big", std::string(1000, 'x'));
  auto cases = UnreadablePaths(dir);
  cases.push_back({big, StatusCode::TooBig});
  // Reports size 0, then delivers more than the maximum.
  cases.push_back({"/proc/self/status", StatusCode::TooBig});
  cases.push_back({"/dev/null", StatusCode::InvalidType});
  for (const auto& c : cases) {
    Buffer buffer("keep");
    EXPECT_EQ(File::ReadFile(c.path, buffer, true, 100), c.expected) << c.path;
    EXPECT_EQ(Text(buffer), "keep");
    void* block = nullptr;
    uint64_t size = 7;
    EXPECT_EQ(File::ReadFileAlloc(c.path, block, size, true, 100), c.expected) << c.path;
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(size, 7u);
  }
  Buffer buffer;
  EXPECT_EQ(File::ReadFile(big, buffer, false, 0), StatusCode::InvalidParameter);
  void* block = Memory::Allocate(4);
  uint64_t size = 0;
  EXPECT_EQ(File::ReadFileAlloc(big, block, size, false, 1 << 20), StatusCode::InvalidParameter);
  Memory::Free(block);

  File closed;
  EXPECT_EQ(PlatformFile::ReadAll(closed, buffer, false, 100), StatusCode::InvalidParameter);
  block = nullptr;
  EXPECT_EQ(PlatformFile::ReadAllAlloc(closed, block, size, false, 100),
            StatusCode::InvalidParameter);
}

TEST_F(FileTest, ReadAllContinuesFromTheCurrentPosition) {
  File file;
  ASSERT_EQ(file.OpenRead(dir.Put("a", "0123456789"), O_RDONLY), StatusCode::Success);
  ASSERT_EQ(file.Seek(4, SEEK_SET), StatusCode::Success);
  Buffer buffer;
  ASSERT_EQ(PlatformFile::ReadAll(file, buffer, false, 100), StatusCode::Success);
  EXPECT_EQ(Text(buffer), "456789");
}

TEST_F(FileTest, WriteFileFromABuffer) {
  const std::string path = dir / "from-buffer";
  ASSERT_EQ(File::WriteFile(path, Buffer("payload")), StatusCode::Success);
  Buffer back;
  ASSERT_EQ(File::ReadFileRaw(path, back, 100), StatusCode::Success);
  EXPECT_EQ(Text(back), "payload");
  EXPECT_EQ(File::WriteFile(path, Buffer("again")), StatusCode::AlreadyExists);
}

}  // namespace

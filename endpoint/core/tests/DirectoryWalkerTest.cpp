#include "DirectoryWalker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class DirectoryWalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/walker-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

std::set<std::string> ReadAll(DIR* stream) {
  alignas(dirent) char buffer[PlatformDir::kEntryBufferSize];
  std::set<std::string> names;
  dirent* entry = nullptr;
  while (PlatformDir::ReadEntry(stream, buffer, &entry) == 0 && entry != nullptr)
    names.insert(entry->d_name);
  return names;
}

TEST_F(DirectoryWalkerTest, ReadEntryToTheEnd) {
  const std::string longName(255, 'n');
  for (const std::string& name : {std::string("a"), std::string("b"), longName})
    close(open((dir_ / name).c_str(), O_CREAT | O_WRONLY, 0600));
  DIR* stream = opendir(dir_.c_str());
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadAll(stream), (std::set<std::string>{".", "..", "a", "b", longName}));
  alignas(dirent) char buffer[PlatformDir::kEntryBufferSize];
  dirent* entry = reinterpret_cast<dirent*>(buffer);
  EXPECT_EQ(PlatformDir::ReadEntry(stream, buffer, &entry), 0);
  EXPECT_EQ(entry, nullptr);
  closedir(stream);
}

TEST_F(DirectoryWalkerTest, TwoThreadsReadTheirOwnStreamsComplete) {
  std::set<std::string> expected[2];
  for (int d = 0; d < 2; ++d) {
    fs::create_directory(dir_ / std::to_string(d));
    expected[d] = {".", ".."};
    for (int i = 0; i < 300; ++i) {
      const std::string name = std::to_string(d) + "-" + std::to_string(i);
      close(open((dir_ / std::to_string(d) / name).c_str(), O_CREAT | O_WRONLY, 0600));
      expected[d].insert(name);
    }
  }
  std::set<std::string> seen[2];
  std::thread threads[2];
  for (int d = 0; d < 2; ++d) {
    threads[d] = std::thread([&, d] {
      DIR* stream = opendir((dir_ / std::to_string(d)).c_str());
      seen[d] = ReadAll(stream);
      closedir(stream);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen[0], expected[0]);
  EXPECT_EQ(seen[1], expected[1]);
}

TEST_F(DirectoryWalkerTest, CloseClosesEveryStream) {
  const size_t before = OpenDescriptors();
  {
    DirectoryWalker walker;
    EXPECT_EQ(walker.maxDepth, DirectoryWalker::kNoLimit);
    fs::path inner = dir_;
    walker.root = dir_.string();
    for (uint64_t depth = 0; depth < 3; ++depth) {
      DIR* parent = opendir(inner.c_str());
      ASSERT_NE(parent, nullptr);
      inner /= "d";
      fs::create_directory(inner);
      walker.stack.push_back({inner.string(), depth, parent});
    }
    walker.dir = opendir(inner.c_str());
    ASSERT_NE(walker.dir, nullptr);
    EXPECT_EQ(OpenDescriptors(), before + 4);
    walker.Close();
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(walker.dir, nullptr);
    EXPECT_TRUE(walker.stack.empty());
    EXPECT_TRUE(walker.root.empty());
    EXPECT_EQ(walker.maxDepth, 0u);
    walker.dir = opendir(dir_.c_str());
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

void Touch(const fs::path& path) { close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)); }

struct Seen {
  std::string path;
  std::string name;
  EntryType type;
  int64_t depth;
};

// Every entry of a walk in order; the final status in status.
std::vector<Seen> WalkAll(DirectoryWalker& walker, StatusCode& status) {
  std::vector<Seen> seen;
  DirectoryEntry entry;
  while ((status = PlatformDir::Walk(walker, entry)) == StatusCode::Success)
    seen.push_back({entry.fullPath, entry.fileName, entry.type, entry.depth});
  return seen;
}

std::map<std::string, Seen> ByPath(const std::vector<Seen>& seen) {
  std::map<std::string, Seen> byPath;
  for (const Seen& s : seen) byPath[s.path] = s;
  return byPath;
}

TEST_F(DirectoryWalkerTest, WalkBeforeOpeningAndOfAnEmptyDirectory) {
  DirectoryWalker walker;
  DirectoryEntry entry;
  EXPECT_EQ(PlatformDir::Walk(walker, entry), StatusCode::InvalidState);
  EXPECT_EQ(entry.depth, -1);
  ASSERT_EQ(PlatformDir::ReadDirectory(walker, dir_.string(), DirectoryWalker::kNoLimit),
            StatusCode::Success);
  EXPECT_EQ(PlatformDir::Walk(walker, entry), StatusCode::Completed);
  EXPECT_EQ(PlatformDir::Walk(walker, entry), StatusCode::Completed);
}

TEST_F(DirectoryWalkerTest, AMissingRootLeavesTheOpenWalkAlone) {
  Touch(dir_ / "f");
  DirectoryWalker walker;
  ASSERT_EQ(PlatformDir::ReadDirectory(walker, dir_.string(), 3), StatusCode::Success);
  EXPECT_EQ(PlatformDir::ReadDirectory(walker, (dir_ / "missing").string(), 0),
            StatusCode::NotFound);
  EXPECT_EQ(walker.root, dir_.string());
  EXPECT_EQ(walker.maxDepth, 3u);
  StatusCode status;
  const auto seen = WalkAll(walker, status);
  EXPECT_EQ(status, StatusCode::Completed);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, (dir_ / "f").string());
}

TEST_F(DirectoryWalkerTest, RootIsNormalisedForEntryPaths) {
  fs::create_directories(dir_ / "var" / "log");
  Touch(dir_ / "var" / "log" / "syslog");
  const std::string base = dir_.string();
  const struct {
    std::string given;
    std::string stored;
  } cases[] = {
      {base + "/var/log", base + "/var/log"},
      {base + "//var//log/", base + "/var/log"},
      {base + "/var///log//", base + "/var/log"},
  };
  for (const auto& c : cases) {
    DirectoryWalker walker;
    ASSERT_EQ(PlatformDir::ReadDirectory(walker, c.given, 0), StatusCode::Success) << c.given;
    EXPECT_EQ(walker.root, c.stored) << c.given;
    DirectoryEntry entry;
    ASSERT_EQ(PlatformDir::Walk(walker, entry), StatusCode::Success);
    EXPECT_EQ(entry.fullPath, c.stored + "/syslog");
    EXPECT_EQ(entry.fileName, "syslog");
  }
  DirectoryWalker top;
  ASSERT_EQ(PlatformDir::ReadDirectory(top, "//", 0), StatusCode::Success);
  EXPECT_EQ(top.root, "/");
  DirectoryEntry entry;
  ASSERT_EQ(PlatformDir::Walk(top, entry), StatusCode::Success);
  EXPECT_EQ(entry.fullPath, "/" + entry.fileName);
}

TEST_F(DirectoryWalkerTest, DepthLimitsAndPreOrder) {
  // a/x, a/sub/y, b, link -> a
  fs::create_directories(dir_ / "a" / "sub");
  Touch(dir_ / "a" / "x");
  Touch(dir_ / "a" / "sub" / "y");
  Touch(dir_ / "b");
  fs::create_directory_symlink(dir_ / "a", dir_ / "link");
  const std::string a = (dir_ / "a").string();
  const struct {
    uint64_t maxDepth;
    std::map<std::string, int64_t> depths;
  } cases[] = {
      {0, {{"a", 0}, {"b", 0}, {"link", 0}}},
      {1, {{"a", 0}, {"b", 0}, {"link", 0}, {"a/x", 1}, {"a/sub", 1}}},
      {DirectoryWalker::kNoLimit,
       {{"a", 0}, {"b", 0}, {"link", 0}, {"a/x", 1}, {"a/sub", 1}, {"a/sub/y", 2}}},
  };
  for (const auto& c : cases) {
    DirectoryWalker walker;
    ASSERT_EQ(PlatformDir::ReadDirectory(walker, dir_.string(), c.maxDepth), StatusCode::Success);
    StatusCode status;
    const auto seen = WalkAll(walker, status);
    EXPECT_EQ(status, StatusCode::Completed);
    std::map<std::string, int64_t> depths;
    for (const Seen& s : seen) depths[fs::path(s.path).lexically_relative(dir_).string()] = s.depth;
    EXPECT_EQ(depths, c.depths) << c.maxDepth;

    // Everything below a comes right after a, before the rest of the top directory.
    size_t first = seen.size();
    for (size_t i = 0; i < seen.size(); ++i)
      if (seen[i].path == a) first = i;
    ASSERT_LT(first, seen.size());
    size_t below = 0;
    while (first + 1 + below < seen.size() && seen[first + 1 + below].path.rfind(a + "/", 0) == 0)
      ++below;
    size_t belowTotal = 0;
    for (const Seen& s : seen) belowTotal += s.path.rfind(a + "/", 0) == 0 ? 1 : 0;
    EXPECT_EQ(below, belowTotal) << c.maxDepth;
  }
}

TEST_F(DirectoryWalkerTest, EntryTypesFromTheEntryItself) {
  fs::create_directory(dir_ / "d");
  Touch(dir_ / "f");
  fs::create_symlink(dir_ / "f", dir_ / "l");
  ASSERT_EQ(mkfifo((dir_ / "p").c_str(), 0600), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir_ / "s").string();
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(sock);

  DirectoryWalker walker;
  ASSERT_EQ(PlatformDir::ReadDirectory(walker, dir_.string(), 0), StatusCode::Success);
  StatusCode status;
  const auto seen = ByPath(WalkAll(walker, status));
  const std::map<std::string, EntryType> expected = {
      {"d", EntryDirectory}, {"f", EntryRegular}, {"l", EntrySymbolicLink},
      {"p", EntryFifo},      {"s", EntrySocket}};
  ASSERT_EQ(seen.size(), expected.size());
  for (const auto& [name, type] : expected) {
    const auto it = seen.find((dir_ / name).string());
    ASSERT_NE(it, seen.end()) << name;
    EXPECT_EQ(it->second.type, type) << name;
    EXPECT_EQ(it->second.name, name);
  }

  DirectoryWalker dev;
  ASSERT_EQ(PlatformDir::ReadDirectory(dev, "/dev", 0), StatusCode::Success);
  const auto devices = ByPath(WalkAll(dev, status));
  ASSERT_TRUE(devices.count("/dev/null"));
  EXPECT_EQ(devices.at("/dev/null").type, EntryCharacterDevice);
}

TEST_F(DirectoryWalkerTest, AnEntryGoneBeforeItsStatIsUnknown) {
  // The first read of a small directory buffers all its names; removing the rest afterwards
  // leaves names whose stat fails.
  for (int i = 0; i < 5; ++i) Touch(dir_ / std::to_string(i));
  DirectoryWalker walker;
  ASSERT_EQ(PlatformDir::ReadDirectory(walker, dir_.string(), 0), StatusCode::Success);
  DirectoryEntry entry;
  ASSERT_EQ(PlatformDir::Walk(walker, entry), StatusCode::Success);
  EXPECT_EQ(entry.type, EntryRegular);
  for (int i = 0; i < 5; ++i)
    if ((dir_ / std::to_string(i)).string() != entry.fullPath) fs::remove(dir_ / std::to_string(i));
  StatusCode status;
  const auto rest = WalkAll(walker, status);
  EXPECT_EQ(status, StatusCode::Completed);
  ASSERT_EQ(rest.size(), 4u);
  for (const Seen& s : rest) EXPECT_EQ(s.type, EntryUnknown) << s.path;
}

TEST_F(DirectoryWalkerTest, OneStreamPerOpenLevel) {
  fs::path deep = dir_;
  for (int i = 0; i < 4; ++i) deep /= "d";
  fs::create_directories(deep);
  Touch(deep / "leaf");
  const size_t before = OpenDescriptors();
  {
    DirectoryWalker walker;
    ASSERT_EQ(PlatformDir::ReadDirectory(walker, dir_.string(), DirectoryWalker::kNoLimit),
              StatusCode::Success);
    DirectoryEntry entry;
    for (int64_t depth = 0; depth < 4; ++depth) {
      ASSERT_EQ(PlatformDir::Walk(walker, entry), StatusCode::Success);
      EXPECT_EQ(entry.depth, depth);
      EXPECT_EQ(OpenDescriptors(), before + static_cast<size_t>(depth) + 2);
    }
    ASSERT_EQ(PlatformDir::Walk(walker, entry), StatusCode::Success);
    EXPECT_EQ(entry.fullPath, (deep / "leaf").string());
    EXPECT_EQ(PlatformDir::Walk(walker, entry), StatusCode::Completed);
    EXPECT_EQ(OpenDescriptors(), before + 1);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(DirectoryWalkerTest, AnUnreadableDirectoryIsYieldedButNotEntered) {
  fs::create_directory(dir_ / "closed");
  Touch(dir_ / "closed" / "inside");
  chmod((dir_ / "closed").c_str(), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    chmod(dir_.c_str(), 0755);
    if (setuid(65534) != 0) _exit(2);
    DirectoryWalker walker;
    if (PlatformDir::ReadDirectory(walker, dir_.string(), DirectoryWalker::kNoLimit) !=
        StatusCode::Success)
      _exit(3);
    StatusCode status;
    const auto seen = WalkAll(walker, status);
    const bool ok = status == StatusCode::Completed && seen.size() == 1 &&
                    seen[0].type == EntryDirectory && seen[0].name == "closed";
    _exit(ok ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  chmod((dir_ / "closed").c_str(), 0700);
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 2) GTEST_SKIP() << "cannot drop to nobody";
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
}

TEST(PlatformFileCloseTest, CloseHelpers) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  PlatformFile::CloseFd(&fd);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  fd = open("/dev/null", O_RDONLY);
  PlatformFile::CloseAndInvalidate(&fd);
  EXPECT_EQ(fd, -1);
  PlatformFile::CloseAndInvalidate(&fd);
  PlatformFile::CloseFd(&fd);
  EXPECT_EQ(fd, -1);
}

}  // namespace

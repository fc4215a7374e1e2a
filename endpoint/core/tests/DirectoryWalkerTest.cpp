#include "DirectoryWalker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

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

TEST_F(DirectoryWalkerTest, ResetClosesEveryStream) {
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
    walker.Reset();
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(walker.dir, nullptr);
    EXPECT_TRUE(walker.stack.empty());
    EXPECT_TRUE(walker.root.empty());
    EXPECT_EQ(walker.maxDepth, 0u);
    walker.dir = opendir(dir_.c_str());
  }
  EXPECT_EQ(OpenDescriptors(), before);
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

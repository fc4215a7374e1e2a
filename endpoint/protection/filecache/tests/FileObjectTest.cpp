#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "FileObject.h"
#include "FileObjectCache.h"
#include "FileObjectInMemoryCache.h"
#include "AbcDigests.h"
#include "StartupTables.h"
#include "support/ScratchDir.h"

namespace {


void ShiftModifiedNanoseconds(const std::string& path) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class FileObjectTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::string abc_ = dir_.Put("abc", "abc");
};

TEST_F(FileObjectTest, ADirectoryGetsNoDigestsAndASlash) {
  FileObject object(dir_.Path());
  FileInfo info;
  ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Sha256, info), StatusCode::Success);
  EXPECT_FALSE(info.hashes.has_value());
  EXPECT_EQ(info.path.back(), '/');
  EXPECT_EQ(info.size, 0u);
  EXPECT_EQ(object.HashRuns(), 0u);
}

TEST_F(FileObjectTest, OnlyMissingDigestsAreComputed) {
  FileObject object(abc_);
  ASSERT_EQ(object.SetHashes(FileHashes{"kept", "", ""}), StatusCode::Success);
  FileInfo info;
  ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Md5 | FileHashOptions::Sha256, info),
            StatusCode::Success);
  EXPECT_EQ(info.hashes->md5, "kept");
  EXPECT_EQ(info.hashes->sha256, kAbcSha256);
  EXPECT_TRUE(info.hashes->sha1.empty());
  EXPECT_EQ(object.HashRuns(), 1u);
  // Bits beyond the digests request nothing.
  ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Option128 | FileHashOptions::Sha256, info),
            StatusCode::Success);
  EXPECT_EQ(object.HashRuns(), 1u);
}

TEST_F(FileObjectTest, AnyPartOfTheVersionChangingDropsTheDigests) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"modification nanoseconds", [](const std::string& path) { ShiftModifiedNanoseconds(path); }},
      {"same size written, modification time put back",
       [](const std::string& path) {
         struct stat st;
         stat(path.c_str(), &st);
         std::ofstream(path) << "xyz";
         timespec times[2] = {st.st_atim, st.st_mtim};
         utimensat(AT_FDCWD, path.c_str(), times, 0);
       }},
      {"replaced by another file",
       [](const std::string& path) {
         const std::string other = path + ".new";
         std::ofstream(other) << "abc";
         rename(other.c_str(), path.c_str());
       }},
  };
  for (const Case& c : cases) {
    dir_.Put("abc", "abc");
    FileObject object(abc_);
    FileInfo info;
    ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Md5, info), StatusCode::Success);
    EXPECT_TRUE(object.IsUnchanged(nullptr)) << c.name;
    c.change(abc_);
    EXPECT_FALSE(object.IsUnchanged(nullptr)) << c.name;
    object.GetInfoWithHashes(0, info);
    EXPECT_FALSE(info.hashes.has_value()) << c.name;
  }
}

TEST_F(FileObjectTest, AnExpectedTimeEqualToTheSnapshotMakesNoStat) {
  FileObject object(abc_);
  FileInfo info;
  ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Md5, info), StatusCode::Success);
  const ExpectedVersion same = ExpectedVersion::Modified(info.modified);
  ExpectedVersion whole;
  const int fd = open(abc_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(ExpectedVersion::FromDescriptor(fd, whole), StatusCode::Success);
  close(fd);
  ASSERT_EQ(unlink(abc_.c_str()), 0);
  EXPECT_TRUE(object.IsUnchanged(&same));
  EXPECT_TRUE(object.IsUnchanged(&whole));
  ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Md5, info, false, nullptr, &same),
            StatusCode::Success);
  EXPECT_EQ(info.hashes->md5, kAbcMd5);
  ExpectedVersion otherInode = whole;
  ++otherInode.inode;
  EXPECT_FALSE(object.IsUnchanged(&otherInode));
}

// A version taken by path stands for a refresh: it must equal the snapshot of an unchanged
// file (a directory's too) and differ after any change.
TEST_F(FileObjectTest, AVersionByPathMatchesTheSnapshotUntilTheFileChanges) {
  ExpectedVersion byPath;
  ASSERT_EQ(ExpectedVersion::FromPath(abc_, byPath), StatusCode::Success);
  ExpectedVersion byDescriptor;
  const int fd = open(abc_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(ExpectedVersion::FromDescriptor(fd, byDescriptor), StatusCode::Success);
  close(fd);
  EXPECT_TRUE(byPath.whole);
  EXPECT_EQ(byPath.descriptor, -1);
  EXPECT_EQ(byPath.device, byDescriptor.device);
  EXPECT_EQ(byPath.inode, byDescriptor.inode);
  EXPECT_EQ(byPath.size, byDescriptor.size);
  EXPECT_EQ(byPath.modified.nanoseconds, byDescriptor.modified.nanoseconds);
  EXPECT_EQ(byPath.changed.nanoseconds, byDescriptor.changed.nanoseconds);

  FileObject object(abc_);
  FileInfo info;
  ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Md5, info, false, nullptr, &byPath),
            StatusCode::Success);
  EXPECT_TRUE(object.IsUnchanged(&byPath));
  ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Md5, info, false, nullptr, &byPath),
            StatusCode::Success);
  EXPECT_EQ(object.HashRuns(), 1u);

  ShiftModifiedNanoseconds(abc_);
  ExpectedVersion later;
  ASSERT_EQ(ExpectedVersion::FromPath(abc_, later), StatusCode::Success);
  EXPECT_FALSE(object.IsUnchanged(&later));
  ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Md5, info, false, nullptr, &later),
            StatusCode::Success);
  EXPECT_EQ(object.HashRuns(), 2u);
  EXPECT_EQ(info.modified.nanoseconds, later.modified.nanoseconds);

  ExpectedVersion folder;
  ASSERT_EQ(ExpectedVersion::FromPath(dir_.Path(), folder), StatusCode::Success);
  FileObject directory(dir_.Path());
  EXPECT_TRUE(directory.IsUnchanged(&folder));

  ASSERT_EQ(unlink(abc_.c_str()), 0);
  EXPECT_EQ(ExpectedVersion::FromPath(abc_, later), StatusCode::FailedToResolveFilePath);
  EXPECT_EQ(ExpectedVersion::FromPath("", later), StatusCode::InvalidParameter);
}

TEST_F(FileObjectTest, ADeletedFileFailsUnlessTheCallerHoldsItsContent) {
  FileObject object(abc_);
  ASSERT_EQ(unlink(abc_.c_str()), 0);
  FileInfo info;
  EXPECT_EQ(object.ComputeHashes(FileHashOptions::Md5, nullptr, nullptr),
            StatusCode::FailedToResolveFilePath);
  ExpectedVersion other = ExpectedVersion::Modified({1, 2});
  EXPECT_NE(object.ComputeHashes(FileHashOptions::Md5, nullptr, &other), StatusCode::Success);
  auto content = std::make_shared<Buffer>();
  content->Append("abc", 3);
  ASSERT_EQ(object.ComputeHashes(FileHashOptions::Md5, content, &other), StatusCode::Success);
  EXPECT_EQ(object.GetInfo(info), StatusCode::FailedToResolveFilePath);
  EXPECT_EQ(info.hashes->md5, kAbcMd5);

  FileObject fresh(abc_);
  EXPECT_EQ(fresh.GetInfoWithHashes(FileHashOptions::Md5, info, false),
            StatusCode::FailedToResolveFilePath);
  info = FileInfo{};
  EXPECT_EQ(fresh.GetInfoWithHashes(FileHashOptions::Md5, info, true), StatusCode::Success);
  EXPECT_FALSE(info.hashes.has_value());
}

TEST_F(FileObjectTest, EmptyContentHashesTheFileInstead) {
  FileObject object(abc_);
  FileInfo info;
  ASSERT_EQ(object.GetInfoWithHashes(FileHashOptions::Md5, info, false, std::make_shared<Buffer>()),
            StatusCode::Success);
  EXPECT_EQ(info.hashes->md5, kAbcMd5);
}

TEST_F(FileObjectTest, SetHashesReplacesAllThreeTexts) {
  FileObject object(abc_);
  EXPECT_EQ(object.SetHashes(FileHashes{}), StatusCode::InvalidInput);
  ASSERT_EQ(object.SetHashes(FileHashes{"m", "s", "x"}), StatusCode::Success);
  ASSERT_EQ(object.SetHashes(FileHashes{"", "", "y"}), StatusCode::Success);
  FileInfo info;
  object.GetInfo(info);
  EXPECT_EQ(info.hashes->md5, "");
  EXPECT_EQ(info.hashes->sha1, "");
  EXPECT_EQ(info.hashes->sha256, "y");
}

TEST_F(FileObjectTest, APathThatAppearsLaterIsAChange) {
  const std::string later = dir_ / "later";
  FileObject object(later);
  FileInfo info;
  EXPECT_EQ(object.GetInfo(info), StatusCode::FailedToResolveFilePath);
  EXPECT_EQ(info.modified.seconds, 0);
  dir_.Put("later", "x");
  bool changed = false;
  ASSERT_EQ(object.Refresh(&changed, nullptr), StatusCode::Success);
  EXPECT_TRUE(changed);
  FileObject empty("");
  EXPECT_EQ(empty.Refresh(&changed, nullptr), StatusCode::InvalidParameter);
}

class FileObjectInMemoryCacheTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(FileObjectInMemoryCacheTest, LookupsByPathWithOneEntryOfRoom) {
  FileObjectInMemoryCache cache(1);
  const std::string a = dir_.Put("a", "a"), b = dir_.Put("b", "b");
  std::shared_ptr<FileObject> first, again, second;
  ASSERT_EQ(cache.Get(a, first), StatusCode::Success);
  EXPECT_NE(dynamic_cast<CachedFileObject*>(first.get()), nullptr);
  ASSERT_EQ(cache.Get(a, again), StatusCode::Success);
  EXPECT_EQ(first, again);
  ASSERT_EQ(cache.Get(b, second), StatusCode::Success);
  ASSERT_EQ(cache.Get(a, again), StatusCode::Success);
  EXPECT_NE(first, again);
  EXPECT_EQ(cache.Hits(), 1);
  EXPECT_EQ(cache.Misses(), 3);

  std::shared_ptr<FileObject> missing;
  EXPECT_EQ(cache.Get(dir_ / "none", missing), StatusCode::InvalidFile);
  EXPECT_EQ(cache.GetOrPlain(dir_ / "none"), nullptr);
  EXPECT_EQ(cache.Get(dir_ / "none", missing, true), StatusCode::Success);

  cache.Reset(1);
  EXPECT_EQ(cache.Size(), 1u);
  cache.Reset(0);
  EXPECT_EQ(cache.Size(), 1u);
  cache.Reset(2);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST_F(FileObjectInMemoryCacheTest, WithoutATableCallersGetAPlainObject) {
  FileObjectInMemoryCache cache;
  const std::string a = dir_.Put("a", "a");
  std::shared_ptr<FileObject> object;
  EXPECT_EQ(cache.Get(a, object), StatusCode::InvalidState);
  object = cache.GetOrPlain(a);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(dynamic_cast<CachedFileObject*>(object.get()), nullptr);
}

TEST_F(FileObjectInMemoryCacheTest, RacingMissesOfOnePathShareOneObject) {
  FileObjectInMemoryCache cache(16);
  const std::string a = dir_.Put("a", "a");
  std::atomic<int> built{0};
  cache.SetFactory([&](const std::string& path, int fd) {
    ++built;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::make_shared<FileObject>(path, fd);
  });
  std::vector<std::shared_ptr<FileObject>> got(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { cache.Get(a, got[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& object : got) EXPECT_EQ(object, got[0]);
  ASSERT_NE(got[0], nullptr);
  EXPECT_GE(built.load(), 1);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST_F(FileObjectInMemoryCacheTest, ASlowBuildHoldsUpNoOtherLookup) {
  FileObjectInMemoryCache cache(16);
  const std::string slow = dir_.Put("slow", "s"), fast = dir_.Put("fast", "f");
  std::mutex mutex;
  std::condition_variable released;
  bool release = false, slowStarted = false;
  cache.SetFactory([&](const std::string& path, int fd) {
    if (path == slow) {
      std::unique_lock<std::mutex> locked(mutex);
      slowStarted = true;
      released.notify_all();
      released.wait_for(locked, std::chrono::seconds(10), [&] { return release; });
    }
    return std::make_shared<FileObject>(path, fd);
  });
  std::shared_ptr<FileObject> slowObject;
  std::thread blocked([&] { cache.Get(slow, slowObject); });
  {
    std::unique_lock<std::mutex> locked(mutex);
    ASSERT_TRUE(released.wait_for(locked, std::chrono::seconds(10), [&] { return slowStarted; }));
  }
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<FileObject> fastObject;
  EXPECT_EQ(cache.Get(fast, fastObject), StatusCode::Success);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(slowObject, nullptr);
  {
    std::lock_guard<std::mutex> locked(mutex);
    release = true;
  }
  released.notify_all();
  blocked.join();
  EXPECT_NE(slowObject, nullptr);
}

}  // namespace

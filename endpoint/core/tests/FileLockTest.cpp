#include "FileLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/ScratchDir.h"

namespace {

constexpr int32_t kLocked = StatusCode::RequestedResourceIsAlreadyLocked;

// One Lock attempt made by a child process, which then exits.
pid_t StartChild(const std::string& path, bool exclusive, bool wait) {
  const pid_t child = fork();
  if (child == 0) {
    FileLock lock(path);
    const int32_t status = lock.Lock(exclusive, wait);
    _exit(status == 0 ? 0 : status == kLocked ? 1 : 2);
  }
  return child;
}

// The child's status: 0, kLocked, or UnexpectedFailure for anything else.
int32_t WaitChild(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return StatusCode::UnexpectedFailure;
  const int code = WEXITSTATUS(status);
  return code == 0 ? 0 : code == 1 ? kLocked : StatusCode::UnexpectedFailure;
}

int32_t LockInChild(const std::string& path, bool exclusive, bool wait) {
  return WaitChild(StartChild(path, exclusive, wait));
}

class FileLockTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::string path_ = dir_ / ".lock";
};

TEST_F(FileLockTest, ExclusiveLockExcludesOtherProcessesUntilUnlocked) {
  FileLock lock(path_);
  ASSERT_EQ(lock.Lock(true, false), StatusCode::Success);
  EXPECT_EQ(LockInChild(path_, true, false), kLocked);
  EXPECT_EQ(LockInChild(path_, false, false), kLocked);

  const pid_t waiting = StartChild(path_, true, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  EXPECT_EQ(waitpid(waiting, &status, WNOHANG), 0);  // still blocked in its lock
  lock.Unlock();
  EXPECT_EQ(WaitChild(waiting), StatusCode::Success);
  EXPECT_EQ(LockInChild(path_, true, false), StatusCode::Success);
}

TEST_F(FileLockTest, SharedLocksAreGrantedTogether) {
  FileLock lock(path_);
  ASSERT_EQ(lock.Lock(false, false), StatusCode::Success);
  EXPECT_EQ(LockInChild(path_, false, false), StatusCode::Success);
  FileLock other(path_);
  EXPECT_EQ(other.Lock(false, false), StatusCode::Success);
  FileLock writer(path_);
  EXPECT_EQ(writer.Lock(true, false), kLocked);
}

TEST_F(FileLockTest, LockingAHeldObjectAgainKeepsTheFirstLock) {
  FileLock lock(path_);
  ASSERT_EQ(lock.Lock(true, false), StatusCode::Success);
  EXPECT_EQ(lock.Lock(true, false), kLocked);
  EXPECT_EQ(lock.Lock(false, true), kLocked);
  FileLock other(path_);
  EXPECT_EQ(other.Lock(true, false), kLocked);
  lock.Unlock();
  EXPECT_EQ(other.Lock(true, false), StatusCode::Success);
}

TEST_F(FileLockTest, LockFileIsCreatedForTheOwnerOnly) {
  const mode_t saved = umask(0);
  {
    FileLock lock(path_);
    EXPECT_EQ(lock.Lock(true, false), StatusCode::Success);
  }
  umask(saved);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileLockTest, BadPathsFailAndLeaveNothingHeld) {
  const std::string target = dir_ / "target";
  const std::string link = dir_ / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    int32_t status;
  } cases[] = {
      {"", StatusCode::InvalidFile},
      {dir_.Path(), StatusCode::InvalidType},
      {link, StatusCode::InvalidType},
      {dir_ / "missing/.lock", StatusCode::ExternalFailure},
  };
  for (const auto& c : cases) {
    FileLock lock(c.path);
    EXPECT_EQ(lock.Lock(true, false), c.status) << c.path;
    // Nothing held: the same object may try again, and its own RwLock side is free.
    EXPECT_EQ(lock.Lock(true, false), c.status) << c.path;
    lock.Unlock();
  }
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(FileLockTest, HolderReplacementAndReleaseUnlock) {
  std::unique_ptr<FileLock> holder;
  FileLock::Open(holder, path_);
  ASSERT_EQ(holder->Lock(true, false), StatusCode::Success);
  FileLock::Open(holder, dir_ / "second");
  EXPECT_EQ(LockInChild(path_, true, false), StatusCode::Success);
  ASSERT_EQ(holder->Lock(true, false), StatusCode::Success);
  FileLock::Release(holder);
  EXPECT_EQ(holder, nullptr);
  EXPECT_EQ(LockInChild(dir_ / "second", true, false), StatusCode::Success);

  FileLock free(path_);
  free.Unlock();
  EXPECT_EQ(free.Lock(false, false), StatusCode::Success);
}

}  // namespace

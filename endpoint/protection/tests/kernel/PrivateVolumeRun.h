#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "kernel/PrivateVolume.h"

// Runs body in a forked child with a private mount namespace and a fresh file system of the
// type; the child's assertion messages print there and fail the parent through its exit status.
// Nothing of the machine's mounts changes. A file system this machine cannot mount skips the
// test with the child's reason.
inline constexpr int kVolumeUnavailable = 77;

inline void RunOnPrivateVolume(const std::string& type,
                               const std::function<void(const std::string& volume)>& body) {
  // The folder (and an image in it) is the parent's to remove, also after a killed child.
  char dir[] = "/tmp/quarantine-kernel-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct RemoveFolder {
    const char* path;
    ~RemoveFolder() { std::filesystem::remove_all(path); }
  } removeFolder{dir};
  int reasons[2];
  ASSERT_EQ(pipe2(reasons, O_CLOEXEC), 0);
  fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(reasons[0]);
    int code = 0;
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      fprintf(stdout, "private mount namespace: %s\n", strerror(errno));
      code = 3;
    } else {
      PrivateVolume volume;
      const std::string reason = volume.Mount(type, dir);
      if (!reason.empty()) {
        (void)!write(reasons[1], reason.data(), reason.size());
        code = kVolumeUnavailable;
      } else {
        struct statfs figures {};
        EXPECT_EQ(statfs(volume.Path().c_str(), &figures), 0);
        EXPECT_EQ(figures.f_type, type == "ext4" ? EXT4_SUPER_MAGIC : TMPFS_MAGIC) << type;
        // The child never returns into the test program, whatever the body throws.
        try {
          body(volume.Path());
        } catch (const std::exception& e) {
          ADD_FAILURE() << "the body threw: " << e.what();
        }
        code = ::testing::Test::HasFailure() ? 1 : 0;
      }
      volume.Unmount();
    }
    fflush(stdout);
    _exit(code);
  }
  close(reasons[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) != child) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      close(reasons[0]);
      FAIL() << "the child did not finish in time";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  char text[512];
  const ssize_t length = read(reasons[0], text, sizeof text);
  close(reasons[0]);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kVolumeUnavailable) {
    GTEST_SKIP() << type << " cannot be mounted here: "
                 << std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's messages above";
}

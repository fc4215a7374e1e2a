#include "support/FanotifyHarness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Mutex.h"

const std::string& TrueProgram() {
  static const std::string program = [] {
    std::string content;
    const int fd = open("/bin/true", O_RDONLY);
    char buffer[8192];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    return content;
  }();
  return program;
}

bool WriteFile(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (fd < 0) return false;
  const bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  return ok;
}

void CloseInherited() { close_range(3, ~0U, 0); }

pid_t StartOpener(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    // A copy of the fanotify descriptor would keep the group, and so this open, alive.
    CloseInherited();
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(errno);
  }
  return pid;
}
OpenResult WaitOpener(pid_t pid, std::chrono::steady_clock::time_point started) {
  OpenResult result;
  int status = 0;
  const auto deadline = started + std::chrono::seconds(10);
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (WIFEXITED(status)) result.error = WEXITSTATUS(status);
  return result;
}
OpenResult OpenInChild(const std::string& path) {
  const auto started = std::chrono::steady_clock::now();
  return WaitOpener(StartOpener(path), started);
}

std::vector<MountInfo> ReadMountTable() {
  std::vector<MountInfo> table;
  FILE* file = fopen("/proc/self/mountinfo", "r");
  if (file == nullptr) return table;
  char* line = nullptr;
  size_t size = 0;
  ssize_t n;
  while ((n = getline(&line, &size, file)) > 0) {
    MountInfo info;
    info.line.assign(line, static_cast<size_t>(n));
    if (!info.line.empty() && info.line.back() == '\n') info.line.pop_back();
    if (info.Parse() == 0) table.push_back(info);
  }
  free(line);
  fclose(file);
  return table;
}

std::string StartAndMark(Fanotify& fanotify, EventSources& sources, const std::string& dir) {
  sources.onWriteScan = true;
  sources.filesystemLists.ignoreUnknownFilesystems = true;
  sources.filesystemLists.monitored = {"ramfs"};
  sources.filesystemLists.ignored = FilesystemLists::DefaultMonitored();
  if (fanotify.Start(sources) != 0) return std::string("skip: fanotify_init refused");
  for (const MountInfo& mount : ReadMountTable()) {
    fanotify.OnMountChange(sources, mount, Fanotify::MountAdded);
  }
  size_t marked = 0;
  bool ours = false;
  {
    ScopedLock hold(sources.markedMountsLock);
    marked = sources.markedMounts.size();
    ours = marked == 1 && sources.markedMounts[0].mountPoint == dir;
  }
  if (!ours) {
    fanotify.Stop(sources);
    return marked == 0 ? "skip: the kernel refuses the fanotify mark"
                       : "marked " + std::to_string(marked) + " mounts";
  }
  return "";
}

std::string RunInPrivateMounts(const std::function<std::string(const std::string& dir)>& body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    // A group of its own, so that a time-out also ends what the body started.
    setpgid(0, 0);
    close(pipeFds[0]);
    // A sanitizer's helper thread starts with a process's first thread: let it start before
    // the bodies count threads.
    std::thread([] {}).join();
    std::string result;
    char dir[] = "/tmp/kernel-mounts-XXXXXX";
    if (unshare(CLONE_NEWNS) != 0) {
      result = std::string("skip: unshare: ") + strerror(errno);
    } else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      result = std::string("skip: private mounts: ") + strerror(errno);
    } else if (mkdtemp(dir) == nullptr) {
      result = "mkdtemp failed";
    } else if (mount("kernel-test", dir, "ramfs", 0, nullptr) != 0) {
      result = std::string("skip: ramfs: ") + strerror(errno);
    } else {
      result = body(dir);
      umount2(dir, MNT_DETACH);
    }
    rmdir(dir);
    if (write(pipeFds[1], result.data(), result.size()) < 0) _exit(2);
    _exit(0);
  }
  setpgid(child, child);
  close(pipeFds[1]);
  std::string result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  int status = 0;
  for (;;) {
    char buffer[512];
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) result.append(buffer, static_cast<size_t>(n));
    if (waitpid(child, &status, WNOHANG) == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
      close(pipeFds[0]);
      return "harness timeout";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  char buffer[512];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child died: " + result;
  return result;
}

void ExpectPassedOrSkip(const std::string& result) {
  if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result.substr(6);
  EXPECT_EQ(result, "");
}

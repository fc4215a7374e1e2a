#include "KernelSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <functional>

#include "CallbackRegistry.h"
#include "Event.h"
#include "EventSink.h"
#include "EventSources.h"
#include "Events.h"
#include "QueueThread.h"

namespace {

std::atomic<const Event*> gMarker{nullptr};
std::atomic<bool> gMarkerSeen{false};

void SeeMarker(std::shared_ptr<Event>* event, void*) {
  if (event->get() == gMarker.load()) gMarkerSeen = true;
}

}  // namespace

std::string KernelSkipReason() {
  if (geteuid() != 0) return "needs root";
  if (access("/sys/kernel/btf/vmlinux", R_OK) != 0) return "the kernel has no BTF";
  return "";
}

bool SettleCapture() {
  {
    ScopedLock hold(Events::GetState().Lock);
    EventSources::Instance().StopWatchers();
  }
  QueueThread& thread = QueueThread::Instance();
  if (!thread.GetThreadObject().IsRunning()) return true;
  // Queued events are processed in order: once a marker queued last reaches the callbacks,
  // nothing of before is left. The callbacks see it only while the capture counts as on.
  if (CallbackRegistry::Instance().Register("~settle", &SeeMarker) != StatusCode::Success)
    return false;
  thread.capturing.store(1);
  std::shared_ptr<FileEvent> marker = MakeFileEvent(false);
  marker->SetOpcode(0);
  marker->SetPid(static_cast<int32_t>(getpid()));
  marker->SetFilePath(FileSystemPath("/settle-marker"));
  gMarkerSeen = false;
  gMarker = marker.get();
  SubmitEvent(marker);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!gMarkerSeen && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  thread.capturing.store(0);
  CallbackRegistry::Instance().Unregister("~settle");
  gMarker = nullptr;
  return gMarkerSeen;
}

bool WaitUntil(const std::function<bool()>& condition, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs body in a child with a private mount namespace and a ramfs at dir. The body's text is
// empty on success, starts with "skip: " when the kernel refuses, and names the fault otherwise.
std::string RunInPrivateMounts(const std::function<std::string(const std::string& dir)>& body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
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
      kill(child, SIGKILL);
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

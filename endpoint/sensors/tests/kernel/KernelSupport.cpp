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
#include <string>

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

std::string ChrootSkipReason() {
  // A child in a mount namespace of its own has its root named from that namespace's root.
  int ready[2], release[2];
  if (pipe(ready) != 0) return "";
  if (pipe(release) != 0) {
    close(ready[0]);
    close(ready[1]);
    return "";
  }
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    char byte = 0;
    if (unshare(CLONE_NEWNS) != 0 || write(ready[1], "r", 1) != 1) _exit(1);
    (void)!read(release[0], &byte, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char byte = 0;
  std::string root;
  if (child > 0 && read(ready[0], &byte, 1) == 1) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(child) + "/root";
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0) root.assign(target, static_cast<size_t>(length));
  }
  close(ready[0]);
  close(release[1]);
  if (child > 0) waitpid(child, nullptr, 0);
  if (root.empty() || root == "/") return "";
  return "runs in a chroot at " + root +
         " of its mount namespace: the capture names paths from the namespace's root";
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


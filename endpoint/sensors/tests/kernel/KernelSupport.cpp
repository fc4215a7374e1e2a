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


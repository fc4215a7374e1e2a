#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "MountInfo.h"
#include "Mutex.h"
#include "StatusCode.h"
#include "Thread.h"

// Tells named callbacks which mounts of a watched mount table appeared (1) and disappeared (2).
// The thread sleeps in epoll until the kernel flags a change of a watched mountinfo file, then
// reads the whole file again and reports the difference to the lines it saw before.
class MountMonitor {
 public:
  enum Kind { Added = 1, Removed = 2 };
  using Callback = void (*)(void* context, const MountInfo& entry, int namespaceFd, int kind);

  MountMonitor() = default;
  ~MountMonitor();
  MountMonitor(const MountMonitor&) = delete;
  MountMonitor& operator=(const MountMonitor&) = delete;

  StatusCode Start();
  // Ends the thread (within one epoll time-out) and closes every watched descriptor.
  void Stop();

  // UnexpectedFailure when the name is taken; the first registration stays.
  StatusCode RegisterCallback(const std::string& name, Callback callback, void* context);
  void UnregisterCallback(const std::string& name);

  // Takes both descriptors: on success the monitor owns them and has reported every current
  // mount as added; on failure both are closed.
  StatusCode AddWatch(int mountInfoFd, int namespaceFd);
  // Forgets a watch and closes its two descriptors; a descriptor not watched is left alone.
  void RemoveWatch(int mountInfoFd);
  // Reads one watched table again and reports what changed; the descriptor stays open.
  StatusCode ProcessChange(int mountInfoFd);

  bool IsRunning() const { return thread_.IsRunning(); }
  int EpollDescriptor() const { return epollFd_.load(); }
  size_t WatchCount();
  size_t CallbackCount();
  // How many 1 ms waits AddWatch makes for the epoll descriptor.
  uint32_t epollWaitTries = 1000;
  uint32_t epollTimeoutMs = 1000;

 private:
  static intptr_t Run(void* monitor);
  void Loop();

  std::atomic<bool> stop_{false};
  Thread thread_{"MountMonitor"};
  std::atomic<int> epollFd_{-1};
  int wakeFd_ = -1;
  Mutex tableLock_;
  std::map<int, int> watched_;
  std::map<int, std::set<MountInfo>> tables_;
  PlainMutex callbackLock_;
  struct Registration {
    Callback callback;
    void* context;
  };
  std::map<std::string, Registration> callbacks_;
};

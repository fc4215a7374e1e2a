#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "KDSUtilities.h"
#include "PlatformProcesses.h"
#include "ProcessCache.h"
#include "ProcessCacheEntry.h"

// A child of the test that sleeps until it is signalled; killed and reaped at the end.
class TestChild {
 public:
  explicit TestChild(pid_t parentGroup = 0) {
    pid_ = fork();
    if (pid_ == 0) {
      if (parentGroup != 0) setpgid(0, 0);
      execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The start time is read once the child has become sleep.
    for (int i = 0; i < 500 && Command().find("sleep") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~TestChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Command() const {
    std::string line;
    for (const std::string& argument : Details().arguments) line += (line.empty() ? "" : " ") + argument;
    return line;
  }
  uint64_t StartSeconds() const { return Details().startTime; }
  std::string EntityId() const {
    return KDSUtilities::MakeEntityId(pid_, static_cast<int64_t>(StartSeconds()), 0);
  }
  // How the child ended: the signal that killed it, 0 while it runs (within the deadline).
  int KilledBy(std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }
  bool Stopped(std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (PlatformProcesses::IsProcessStopped(Details())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void Reap() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  PlatformProcesses::ProcessInfo Details() const {
    PlatformProcesses::ProcessInfo info;
    info.pid = pid_;
    PlatformProcesses::QueryHandle handle;
    PlatformProcesses::GetProcessDetails(info, PlatformProcesses::DetailBasic | PlatformProcesses::DetailNames,
                                         handle);
    return info;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Seconds since 1970 as process-creation ticks.
inline uint64_t UnixSecondsToFileTime(uint64_t seconds) { return seconds * 10000000ull + 116444736000000000ull; }

// Enters a process into the cache as the sensors would: its entity id, parent and start.
inline std::shared_ptr<ProcessCacheEntry> CacheProcess(ProcessCache& cache, int32_t pid, const std::string& entityId,
                                                       const std::string& parentEntityId, uint64_t startSeconds,
                                                       const std::string& name = "sleep") {
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetPid(pid);
  entry->SetUniquePid(entityId);
  entry->SetUniqueParentPid(parentEntityId);
  entry->SetProcessName(name);
  entry->SetCreationTime(UnixSecondsToFileTime(startSeconds));
  // The event time of an exec or a scan, long after the start.
  entry->SetTimestamp(UnixSecondsToFileTime(startSeconds + 3600));
  cache.Insert(entry);
  return entry;
}

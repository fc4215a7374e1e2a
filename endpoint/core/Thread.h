#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Mutex.h"
#include "RwLock.h"
#include "StatusCode.h"

using ThreadBody = intptr_t (*)(void* argument);

struct ThreadTimes {
  timespec startWall{};
  timespec endWall{};
  timespec systemCpu{};
  timespec userCpu{};
  uint64_t startMonotonicMs = 0;
  uint64_t endMonotonicMs = 0;  // 0: not ended
};

// A named thread with an explicit life cycle: created -> running -> finished -> joined, and
// back to created through Reset. It must be joined; destroying a running one joins it.
class Thread {
 public:
  enum State : int32_t { Created = 1, Running = 2, Finished = 3, Joined = 4 };

  explicit Thread(std::string name);
  // Level 1 (lowest) to 5 (highest), applied as the thread starts; 3 is the default.
  Thread(std::string name, int32_t priority);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  StatusCode Start(ThreadBody body, void* argument);
  StatusCode Join(intptr_t* result);
  StatusCode Join() { return Join(nullptr); }
  // Running or finished, not yet joined.
  bool IsRunning() const;
  StatusCode Reset();

  const std::string& Name() const { return name_; }
  State GetState() const;
  int32_t GetThreadId() const;
  int32_t GetPriority() const;
  ThreadTimes GetTimes() const;

  static StatusCode NiceValueForLevel(int32_t level, int& nice);

 private:
  friend class ThreadTable;
  struct StartBlock;
  static void* Main(void* block);

  mutable Mutex mutex_;
  pthread_t handle_{};
  bool hasHandle_ = false;
  int32_t threadId_ = 0;
  State state_ = Created;
  int32_t priority_ = 3;
  const std::string name_;
  ThreadTimes times_;
};

struct ThreadInfo {
  std::string name;
  int32_t threadId = 0;
  int32_t state = 0;
  int32_t priority = 0;
  ThreadTimes times;
};

// The running threads of the process, for the per-thread statistics of the metrics documents.
class ThreadTable {
 public:
  static ThreadTable& Instance();

  StatusCode Snapshot(std::vector<std::shared_ptr<ThreadInfo>>& threads,
                      std::map<std::string, uint64_t>& nameCounts);
  void UpdateCpuTimes();

  // Kept current by the threads themselves: Add when a thread starts running, Remove when it
  // is joined.
  void Add(Thread* thread, int32_t threadId);
  void Remove(Thread* thread);

 private:
  ThreadTable() = default;

  RwLock lock_;
  // Keyed by the thread object too: a kernel id is reused as soon as its thread exits, while
  // the Thread that ran under it may still wait to be joined.
  std::map<std::pair<int32_t, const Thread*>, Thread*> threads_;
  std::map<std::string, uint64_t> nameCounts_;
};

namespace PlatformThread {

void UpdateCpuTimes();

// The user (14th) and system (15th) fields of a /proc task stat line, in clock ticks. NotFound
// or InvalidFormat: skip this thread; UnexpectedFailure: an empty field, end the refresh.
StatusCode ParseCpuTicks(const char* statLine, uint64_t& userTicks, uint64_t& systemTicks);
timespec TicksToTime(uint64_t ticks, uint64_t nsPerTick);

}  // namespace PlatformThread

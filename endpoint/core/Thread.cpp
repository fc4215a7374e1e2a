#include "Thread.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "PlatformTime.h"
#include "SystemStatus.h"

struct Thread::StartBlock {
  Thread* thread;
  ThreadBody body;
  void* argument;
};

Thread::Thread(std::string name) : name_(std::move(name)) {}

Thread::Thread(std::string name, int32_t priority) : priority_(priority), name_(std::move(name)) {}

Thread::~Thread() {
  if (IsRunning()) {
    NV_LOG(LogWarning, "Thread %s destroyed while unjoined, auto-joining", name_.c_str());
    Join();
  }
}

StatusCode Thread::NiceValueForLevel(int32_t level, int& nice) {
  static constexpr int kNice[] = {7, 4, 0, -4, -7};
  if (level < 1 || level > 5) {
    NV_TRACE_RETURN(StatusCode::InvalidValue);
    return StatusCode::InvalidValue;
  }
  nice = kNice[level - 1];
  return StatusCode::Success;
}

StatusCode Thread::Start(ThreadBody body, void* argument) {
  ScopedLock locked(mutex_);
  if (state_ != Created) {
    NV_TRACE_RETURN(StatusCode::InvalidState);
    return StatusCode::InvalidState;
  }
  auto* block = new StartBlock{this, body, argument};
  const int rc = pthread_create(&handle_, nullptr, &Thread::Main, block);
  if (rc != 0) {
    SystemStatus::Set(rc);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    delete block;
    return StatusCode::ExternalFailure;
  }
  hasHandle_ = true;
  state_ = Running;
  return StatusCode::Success;
}

void* Thread::Main(void* argument) {
  auto* block = static_cast<StartBlock*>(argument);
  Thread* self = block->thread;
  const auto threadId = static_cast<int32_t>(gettid());
  SystemStatus::ClearCurrentThread();

  self->mutex_.Lock();
  self->threadId_ = threadId;
  int nice = 0;
  if (NiceValueForLevel(self->priority_, nice) == 0 && setpriority(PRIO_PROCESS, threadId, nice) != 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
  }
  self->mutex_.Unlock();

  ThreadTable::Instance().Add(self, threadId);

  self->mutex_.Lock();
  self->times_ = ThreadTimes{};
  PlatformTime::GetRealTime(self->times_.startWall);
  self->times_.startMonotonicMs = PlatformTime::GetMonotonicMs();
  self->mutex_.Unlock();

  const intptr_t result = block->body(block->argument);

  self->mutex_.Lock();
  self->state_ = Finished;
  PlatformTime::GetRealTime(self->times_.endWall);
  self->times_.endMonotonicMs = PlatformTime::GetMonotonicMs();
  self->mutex_.Unlock();
  // From here on the Thread may already be joined and destroyed.

  OPENSSL_thread_stop();
  delete block;
  return reinterpret_cast<void*>(result);
}

StatusCode Thread::Join(intptr_t* result) {
  StatusCode status = StatusCode::Success;
  mutex_.Lock();
  if (state_ != Running && state_ != Finished) {
    mutex_.Unlock();
    NV_TRACE_RETURN(StatusCode::InvalidState);
    status = StatusCode::InvalidState;
  } else {
    const pthread_t handle = handle_;
    mutex_.Unlock();
    void* exitValue = nullptr;
    const int rc = pthread_join(handle, &exitValue);
    if (rc != 0) {
      SystemStatus::Set(rc);
      NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
      status = StatusCode::ExternalFailure;
    } else {
      ScopedLock locked(mutex_);
      if (result != nullptr) *result = reinterpret_cast<intptr_t>(exitValue);
      state_ = Joined;
      hasHandle_ = false;
    }
  }
  ThreadTable::Instance().Remove(this);
  return status;
}

bool Thread::IsRunning() const {
  ScopedLock locked(mutex_);
  return state_ == Running || state_ == Finished;
}

StatusCode Thread::Reset() {
  ScopedLock locked(mutex_);
  if (state_ != Created && state_ != Joined) {
    NV_TRACE_RETURN(StatusCode::InvalidState);
    return StatusCode::InvalidState;
  }
  state_ = Created;
  return StatusCode::Success;
}

Thread::State Thread::GetState() const {
  ScopedLock locked(mutex_);
  return state_;
}

int32_t Thread::GetThreadId() const {
  ScopedLock locked(mutex_);
  return threadId_;
}

int32_t Thread::GetPriority() const {
  ScopedLock locked(mutex_);
  return priority_;
}

ThreadTimes Thread::GetTimes() const {
  ScopedLock locked(mutex_);
  return times_;
}

// Never destroyed: threads may start or be joined while static destructors run at exit.
ThreadTable& ThreadTable::Instance() {
  static ThreadTable* table = new ThreadTable();
  return *table;
}

void ThreadTable::Add(Thread* thread, int32_t threadId) {
  WriteLocked locked(lock_);
  threads_[{threadId, thread}] = thread;
  ++nameCounts_[thread->name_];
}

void ThreadTable::Remove(Thread* thread) {
  if (thread == nullptr) {
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return;
  }
  WriteLocked locked(lock_);
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (it->second == thread) {
      threads_.erase(it);
      return;
    }
  }
  NV_TRACE_RETURN(StatusCode::NotFound);
}

StatusCode ThreadTable::Snapshot(std::vector<std::shared_ptr<ThreadInfo>>& threads,
                                 std::map<std::string, uint64_t>& nameCounts) {
  threads.clear();
  nameCounts.clear();
  UpdateCpuTimes();
  ReadLocked locked(lock_);
  for (const auto& [key, thread] : threads_) {
    auto info = std::make_shared<ThreadInfo>();
    {
      ScopedLock threadLocked(thread->mutex_);
      info->name = thread->name_;
      info->threadId = thread->threadId_;
      info->state = thread->state_;
      info->priority = thread->priority_;
      info->times = thread->times_;
    }
    threads.push_back(std::move(info));
  }
  nameCounts = nameCounts_;
  return StatusCode::Success;
}

void ThreadTable::UpdateCpuTimes() {
  static const pid_t processId = getpid();
  static const uint64_t nsPerTick = [] {
    const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? 1000000000u / static_cast<uint64_t>(ticks) : 0u;
  }();
  if (processId == 0 || nsPerTick == 0) {
    NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
    return;
  }

  WriteLocked locked(lock_);
  for (const auto& [key, thread] : threads_) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/task/%u/stat", static_cast<unsigned>(processId),
             static_cast<unsigned>(key.first));
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    char text[2048] = {};
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) continue;

    uint64_t userTicks = 0;
    uint64_t systemTicks = 0;
    const StatusCode status = PlatformThread::ParseCpuTicks(text, userTicks, systemTicks);
    if (status == StatusCode::UnexpectedFailure) {
      NV_TRACE_RETURN(status);
      return;
    }
    if (status != 0) continue;
    ScopedLock threadLocked(thread->mutex_);
    thread->times_.userCpu = PlatformThread::TicksToTime(userTicks, nsPerTick);
    thread->times_.systemCpu = PlatformThread::TicksToTime(systemTicks, nsPerTick);
  }
}

namespace PlatformThread {

void UpdateCpuTimes() { ThreadTable::Instance().UpdateCpuTimes(); }

StatusCode ParseCpuTicks(const char* statLine, uint64_t& userTicks, uint64_t& systemTicks) {
  // The name in parentheses may itself hold blanks and parentheses: count from the last ')'.
  const char* p = strrchr(statLine, ')');
  if (p == nullptr) return StatusCode::InvalidFormat;
  ++p;
  const char* fields[2] = {};
  size_t lengths[2] = {};
  int field = 2;
  while (field < 15) {
    const char* space = strchr(p, ' ');
    if (space == nullptr) return StatusCode::NotFound;
    ++field;
    p = space + 1;
    if (field == 14 || field == 15) {
      const char* end = strchr(p, ' ');
      if (end == nullptr) return StatusCode::NotFound;
      fields[field - 14] = p;
      lengths[field - 14] = static_cast<size_t>(end - p);
    }
  }
  uint64_t values[2] = {};
  for (int i = 0; i < 2; ++i) {
    if (lengths[i] == 0) return StatusCode::UnexpectedFailure;
    uint64_t value = 0;
    for (size_t j = 0; j < lengths[i]; ++j) {
      const char c = fields[i][j];
      if (c < '0' || c > '9' || __builtin_mul_overflow(value, 10u, &value) ||
          __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
        return StatusCode::InvalidFormat;
      }
    }
    values[i] = value;
  }
  userTicks = values[0];
  systemTicks = values[1];
  return StatusCode::Success;
}

timespec TicksToTime(uint64_t ticks, uint64_t nsPerTick) {
  const unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * nsPerTick;
  timespec time{};
  time.tv_sec = static_cast<time_t>(ns / 1000000000u);
  time.tv_nsec = static_cast<long>(ns % 1000000000u);
  return time;
}

}  // namespace PlatformThread

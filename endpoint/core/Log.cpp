#include "Log.h"

#include <pthread.h>

#include <cstdlib>
#include <vector>

#include "LogRepeats.h"
#include "PlatformTime.h"
#include "SystemStatus.h"

namespace Log {

std::atomic<uint8_t> LevelEnabled[kLogLevelCount];

class Registry {
 public:
  Registry() {
    for (auto& list : handlers) list.reserve(10);
    InitLock();
  }

  void InitLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&dispatchLock, &attr);
    pthread_mutexattr_destroy(&attr);
  }

  std::vector<LogHandler> handlers[kLogLevelCount];
  pthread_mutex_t dispatchLock;
  // Set while a dispatch or a change of the lists is in progress. The lock is recursive, so a
  // handler that logs reaches this flag and its message is dropped instead of deadlocking.
  bool busy = false;
  LogRepeats repeats;
  std::vector<LogRepeats::Summary> due;
};

namespace {

class Dispatching {
 public:
  explicit Dispatching(Registry& registry) : registry_(registry) {
    pthread_mutex_lock(&registry_.dispatchLock);
    acquired_ = !registry_.busy;
    if (acquired_) registry_.busy = true;
  }
  ~Dispatching() {
    if (acquired_) registry_.busy = false;
    pthread_mutex_unlock(&registry_.dispatchLock);
  }
  Dispatching(const Dispatching&) = delete;
  Dispatching& operator=(const Dispatching&) = delete;

  bool Acquired() const { return acquired_; }

 private:
  Registry& registry_;
  bool acquired_;
};

void SetEnabled(int32_t level, bool enabled) {
  LevelEnabled[level].store(enabled ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace

// Never destroyed: threads may log while static destructors run at exit.
Registry& GetRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

namespace {

void DispatchToHandlers(Registry& registry, int32_t level, const char* file, int32_t line,
                        const char* format, va_list args) {
  for (LogHandler handler : registry.handlers[level]) {
    if (handler == nullptr) continue;
    va_list copy;
    va_copy(copy, args);
    handler(level, file, line, format, copy);
    va_end(copy);
  }
}

void DispatchSummary(Registry& registry, int32_t level, const char* file, int32_t line,
                     const char* format, ...) __attribute__((format(printf, 5, 6)));
void DispatchSummary(Registry& registry, int32_t level, const char* file, int32_t line,
                     const char* format, ...) {
  va_list args;
  va_start(args, format);
  DispatchToHandlers(registry, level, file, line, format, args);
  va_end(args);
}

// Debug and trace lines are asked for by whoever reads them all, so only the levels of a
// running service's log are limited.
bool AdmitRepeated(Registry& registry, int32_t level, const char* file, int32_t line) {
  if (!registry.repeats.Enabled() || level > LogInfo || file == nullptr) return true;
  registry.due.clear();
  const bool admitted =
      registry.repeats.Admit(level, file, line, PlatformTime::GetMonotonicMs(), registry.due);
  for (const LogRepeats::Summary& summary : registry.due) {
    DispatchSummary(registry, summary.level, summary.file, summary.line,
                    "%s:%u %llu more lines from here in the last %llu s were not written",
                    summary.file, static_cast<unsigned>(summary.line),
                    static_cast<unsigned long long>(summary.held),
                    static_cast<unsigned long long>(summary.seconds));
  }
  return admitted;
}

}  // namespace

void VPrintMessage(int32_t level, const char* file, int32_t line, const char* format,
                   va_list args) {
  if (format == nullptr || level < 0 || level >= kLogLevelCount) return;
  Registry& registry = GetRegistry();
  Dispatching dispatch(registry);
  if (!dispatch.Acquired()) return;
  if (!AdmitRepeated(registry, level, file, line)) return;
  DispatchToHandlers(registry, level, file, line, format, args);
}

void PrintMessage(int32_t level, const char* file, int32_t line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VPrintMessage(level, file, line, format, args);
  va_end(args);
}

void SetRepeatLimit(uint32_t lines, uint32_t seconds) {
  Registry& registry = GetRegistry();
  Dispatching change(registry);
  if (!change.Acquired()) return;
  registry.repeats.Configure(lines, seconds);
}

void AddHandler(int32_t level, LogHandler handler) {
  if (level < 0 || level >= kLogLevelCount) return;
  Registry& registry = GetRegistry();
  Dispatching change(registry);
  if (!change.Acquired()) return;
  auto& list = registry.handlers[level];
  for (LogHandler existing : list) {
    if (existing == handler) return;
  }
  list.push_back(handler);
  SetEnabled(level, true);
}

void RemoveHandler(int32_t level, LogHandler handler) {
  if (level < 0 || level >= kLogLevelCount) return;
  Registry& registry = GetRegistry();
  Dispatching change(registry);
  if (!change.Acquired()) return;
  auto& list = registry.handlers[level];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == handler) {
      list.erase(it);
      break;
    }
  }
  if (list.empty()) SetEnabled(level, false);
}

void RemoveAllHandlers() {
  Registry& registry = GetRegistry();
  Dispatching change(registry);
  if (!change.Acquired()) return;
  for (int level = 0; level < kLogLevelCount; ++level) {
    registry.handlers[level].clear();
    SetEnabled(level, false);
  }
}

int HandlerCount(int32_t level) {
  if (level < 0 || level >= kLogLevelCount) return 0;
  Registry& registry = GetRegistry();
  Dispatching read(registry);
  return static_cast<int>(registry.handlers[level].size());
}

void ResetAfterFork(bool (*keep)(LogHandler handler)) {
  Registry& registry = GetRegistry();
  registry.InitLock();
  registry.busy = false;
  SystemStatus::ResetLockAfterFork();
  for (auto& list : registry.handlers) {
    std::erase_if(list, [keep](LogHandler h) { return keep == nullptr || !keep(h); });
  }
}

const char* LevelName(int32_t level) {
  static const char* const kNames[kLogLevelCount] = {
      "emergency", "alert", "critical", "error", "warning", "notice", "info", "debug", "trace"};
  if (level < 0 || level >= kLogLevelCount) return "unknown";
  return kNames[level];
}

}  // namespace Log

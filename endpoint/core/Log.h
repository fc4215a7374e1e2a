#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "StatusCode.h"
#include "SystemStatus.h"

enum LogLevel : int32_t {
  LogEmergency = 0,
  LogAlert = 1,
  LogCritical = 2,
  LogError = 3,
  LogWarning = 4,
  LogNotice = 5,
  LogInfo = 6,
  LogDebug = 7,
  LogTrace = 8,
};

constexpr int kLogLevelCount = 9;

using LogHandler = void (*)(int32_t level, const char* file, int32_t line, const char* format,
                            va_list args);

namespace Log {

// One byte per level, 1 while a handler is registered there. Call sites read it without a lock
// before evaluating any argument; a stale read costs at most one message.
extern std::atomic<uint8_t> LevelEnabled[kLogLevelCount];

inline bool IsEnabled(int32_t level) {
  return LevelEnabled[level].load(std::memory_order_relaxed) != 0;
}

void PrintMessage(int32_t level, const char* file, int32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void VPrintMessage(int32_t level, const char* file, int32_t line, const char* format,
                   va_list args) __attribute__((format(printf, 4, 0)));

class Registry;
Registry& GetRegistry();

void AddHandler(int32_t level, LogHandler handler);
void RemoveHandler(int32_t level, LogHandler handler);
void RemoveAllHandlers();

// The handlers registered at a level, in dispatch order; for tests and the logging configuration.
int HandlerCount(int32_t level);

// For a child of fork: new dispatch lock, and only the handlers that keep is true for survive.
void ResetAfterFork(bool (*keep)(LogHandler handler));

const char* LevelName(int32_t level);

}  // namespace Log

// The call-site convention: the enable byte is tested first, and every message begins with the
// base name of the source file and the line.
#define NV_LOG(level, format, ...)                                                          \
  do {                                                                                      \
    if (Log::IsEnabled(level))                                                              \
      Log::PrintMessage((level), __FILE_NAME__, __LINE__, "%s:%u " format, __FILE_NAME__,   \
                        static_cast<unsigned>(__LINE__) __VA_OPT__(, ) __VA_ARGS__);        \
  } while (0)

// The four trace lines of a failing status.
#define NV_TRACE_CLEANUP(status) \
  NV_LOG(LogTrace, "Cleanup status (%s)", StatusCode::GetName(status))
#define NV_TRACE_SET(status) NV_LOG(LogTrace, "Set status (%s)", StatusCode::GetName(status))
#define NV_TRACE_RETURN(status) \
  NV_LOG(LogTrace, "Return status (%s)", StatusCode::GetName(status))
#define NV_TRACE_SYSTEM(status)                                                                 \
  NV_LOG(LogTrace, "Function returned error status (%s) because of system status (%d/%s)",      \
         StatusCode::GetName(status), SystemStatus::Get(), strerror(SystemStatus::Get()))

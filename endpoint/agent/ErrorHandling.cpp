#include "ErrorHandling.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "Log.h"
#include "Logging.h"
#include "LoggingConfig.h"
#include "LoggingFile.h"

namespace ErrorHandling {
namespace {

constexpr const char* kSourceFile = "ErrorHandling.cpp";

enum class Kind { Memory, MemoryWithoutText, Standard, StandardWithoutText, Other };

// Static, so that nothing here needs the heap that may just have run out.
struct Termination {
  Kind kind = Kind::Other;
  char description[512] = {};
  std::atomic<bool> logged{false};
  std::atomic<bool> stopped{false};
};

Termination termination;
std::atomic<bool> entered{false};

using Sink = void (*)(int32_t level, const char* file, int32_t line, const char* format, ...);

void QueueForFile(int32_t level, const char* file, int32_t line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LoggingFileHandler::Write(level, file, line, format, args);
  va_end(args);
}

void Emit(Sink sink, const Termination& job) {
  const char* text = job.description;
  switch (job.kind) {
    case Kind::Memory:
      sink(LogCritical, kSourceFile, __LINE__,
           "%s:%u Zivededi is terminating because it could not allocate sufficient memory: %s",
           kSourceFile, static_cast<unsigned>(__LINE__), text);
      break;
    case Kind::MemoryWithoutText:
      sink(LogCritical, kSourceFile, __LINE__,
           "%s:%u Zivededi is terminating because it could not allocate sufficient memory.",
           kSourceFile, static_cast<unsigned>(__LINE__));
      break;
    case Kind::Standard:
      sink(LogCritical, kSourceFile, __LINE__,
           "%s:%u Zivededi is terminating due to an unhandled C++ exception: %s", kSourceFile,
           static_cast<unsigned>(__LINE__), text);
      break;
    case Kind::StandardWithoutText:
      sink(LogCritical, kSourceFile, __LINE__,
           "%s:%u Zivededi is terminating due to an unhandled C++ exception.", kSourceFile,
           static_cast<unsigned>(__LINE__));
      break;
    case Kind::Other:
      sink(LogCritical, kSourceFile, __LINE__,
           "%s:%u Zivededi is terminating due to an unhandled exception.", kSourceFile,
           static_cast<unsigned>(__LINE__));
      break;
  }
}

void* LogMain(void* argument) {
  auto& job = *static_cast<Termination*>(argument);
  if (Log::IsEnabled(LogCritical)) Emit(&Log::PrintMessage, job);
  job.logged.store(true, std::memory_order_release);
  return nullptr;
}

void* StopMain(void* argument) {
  Logging::Stop();
  static_cast<Termination*>(argument)->stopped.store(true, std::memory_order_release);
  return nullptr;
}

// Raw threads: no allocation of ours, and a helper that stays blocked is simply left behind.
bool StartDetached(void* (*body)(void*), Termination& job) {
  pthread_t helper;
  if (pthread_create(&helper, nullptr, body, &job) != 0) return false;
  pthread_detach(helper);
  return true;
}

void AbortOnAlarm(int) { abort(); }

bool WaitFor(const std::atomic<bool>& flag, uint32_t ms) {
  for (uint32_t waited = 0; waited < ms; waited += 10) {
    if (flag.load(std::memory_order_acquire)) return true;
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return flag.load(std::memory_order_acquire);
}

void Describe(Termination& job) {
  const char* what = nullptr;
  job.kind = Kind::Other;
  try {
    const std::exception_ptr current = std::current_exception();
    if (current) std::rethrow_exception(current);
  } catch (const std::bad_alloc& error) {
    what = error.what();
    job.kind = Kind::Memory;
  } catch (const std::exception& error) {
    what = error.what();
    job.kind = Kind::Standard;
  } catch (...) {
  }
  if (job.kind == Kind::Other) return;
  if (what == nullptr || *what == '\0') {
    job.kind = job.kind == Kind::Memory ? Kind::MemoryWithoutText : Kind::StandardWithoutText;
    return;
  }
  strncpy(job.description, what, sizeof job.description - 1);
}

}  // namespace

void OnTerminate() {
  if (entered.exchange(true)) abort();
  // The last resort: whatever blocks below, the alarm ends the process.
  signal(SIGALRM, &AbortOnAlarm);
  alarm((kLogWaitMs + kStopWaitMs) / 1000 + 5);

  Termination& job = termination;
  Describe(job);

  if (!StartDetached(&LogMain, job) || !WaitFor(job.logged, kLogWaitMs)) {
    // The logging call is blocked by a held lock; the file handler's queue needs only its own.
    if (Log::IsEnabled(LogCritical) && Logging::GetFileLevel() >= LogCritical) {
      Emit(&QueueForFile, job);
    }
  }
  // The writer drains the queue before it ends, the critical line included.
  if (StartDetached(&StopMain, job)) {
    WaitFor(job.stopped, kStopWaitMs);
  } else {
    Logging::Stop();
  }
  abort();
}

}  // namespace ErrorHandling

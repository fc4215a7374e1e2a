#include "LogHandlers.h"

#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Log.h"
#include "SystemStatus.h"

namespace Logging {

namespace {

std::atomic<SyslogSink> gSyslogSink{&vsyslog};

void WriteLine(FILE* stream, int32_t level, const char* format, va_list args) {
  if (static_cast<uint32_t>(level) > LogTrace || format == nullptr) return;
  char prefix[kTimePrefixSize];
  FormatTimePrefix(prefix);
  // One lock for the whole line, so that lines of two threads never interleave.
  flockfile(stream);
  fputs(prefix, stream);
  fprintf(stream, "%s: ", Log::LevelName(level));
  vfprintf(stream, format, args);
  fputc('\n', stream);
  funlockfile(stream);
}

}  // namespace

void FormatTimePrefix(char (&buffer)[kTimePrefixSize]) {
  memset(buffer, 0, sizeof buffer);
  const time_t now = time(nullptr);
  tm utc;
  if (gmtime_r(&now, &utc) == nullptr) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return;
  }
  char text[64];
  if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S: ", &utc) == 0) return;
  const size_t length = strlen(text);
  memcpy(buffer, text, length < sizeof buffer - 1 ? length : sizeof buffer - 1);
}

void StdoutHandler(int32_t level, const char*, int32_t, const char* format, va_list args) {
  WriteLine(stdout, level, format, args);
  fflush(stdout);
}

void StderrHandler(int32_t level, const char*, int32_t, const char* format, va_list args) {
  WriteLine(stderr, level, format, args);
}

void SyslogHandler(int32_t level, const char*, int32_t, const char* format, va_list args) {
  if (static_cast<uint32_t>(level) > LogTrace || format == nullptr) return;
  const int priority = level == LogTrace ? LOG_DEBUG : level;
  gSyslogSink.load(std::memory_order_acquire)(priority, format, args);
}

void SetSyslogSink(SyslogSink sink) {
  gSyslogSink.store(sink != nullptr ? sink : &vsyslog, std::memory_order_release);
}

bool IsConsoleOrSyslogHandler(LogHandler handler) {
  return handler == &StdoutHandler || handler == &StderrHandler || handler == &SyslogHandler;
}

}  // namespace Logging

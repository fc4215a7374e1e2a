#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The line handlers: "UTC time: level: message" on standard output or standard error, and the
// message alone to the system log.
namespace Logging {

void StdoutHandler(int32_t level, const char* file, int32_t line, const char* format,
                   va_list args);
void StderrHandler(int32_t level, const char* file, int32_t line, const char* format,
                   va_list args);
void SyslogHandler(int32_t level, const char* file, int32_t line, const char* format,
                   va_list args);

constexpr size_t kTimePrefixSize = 30;
// "YYYY-MM-DD HH:MM:SS: " of the current UTC second; empty when the conversion fails.
void FormatTimePrefix(char (&buffer)[kTimePrefixSize]);

// Where SyslogHandler sends its messages: vsyslog unless a test replaces it (nullptr restores).
using SyslogSink = void (*)(int priority, const char* format, va_list args);
void SetSyslogSink(SyslogSink sink);

bool IsConsoleOrSyslogHandler(void (*handler)(int32_t, const char*, int32_t, const char*,
                                              va_list));

}  // namespace Logging

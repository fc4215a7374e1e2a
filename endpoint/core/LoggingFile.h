#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "MaxQueue.h"

// One message of the "file" handler as the handler took it. The writer thread turns it into
// the JSON line, so the logging call pays for one formatting and one queue push only.
struct LogRecord {
  int32_t level = 0;
  uint32_t line = 0;
  int32_t processId = 0;
  int32_t threadId = 0;
  bool hasTime = false;
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  std::string file;
  std::string agentId;
  std::string message;

  // The JSON document of the record, members in byte order of their keys, and a newline.
  void AppendJsonLine(std::string& out) const;
};

using LogRecordPtr = std::shared_ptr<LogRecord>;

namespace LoggingFileHandler {

constexpr uint64_t kQueueMaximum = 5000;

// The handler registered as "file": queues the message, never touches the disk.
void Write(int32_t level, const char* file, int32_t line, const char* format, va_list args);

// The queue between the handler and the writer thread; lives until the process ends.
Mantice::AbstractMaxQueue<LogRecordPtr>& Queue();

// The kernel id of the writer thread, whose own messages are never queued; 0 while none runs.
void SetWriterThreadId(int32_t threadId);
int32_t GetWriterThreadId();

}  // namespace LoggingFileHandler

// "YYYY-MM-DDTHH:MM:SS.fZ" in UTC with the significant digits of the fraction, at least one;
// empty when the seconds cannot be broken down.
std::string FormatLogTimestamp(int64_t seconds, uint32_t nanoseconds);

#include "LoggingFile.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "AgentGlobals.h"
#include "LoggingConfig.h"
#include "PlatformTime.h"
#include "StringLib.h"
#include "TraceStatus.h"

namespace {

std::atomic<int32_t> writerThreadId{0};

// The kernel id is asked once per thread; the child of a fork asks again.
thread_local int32_t cachedThreadId = 0;

void ForgetThreadId() { cachedThreadId = 0; }

int32_t CurrentThreadId() {
  static const bool registered = pthread_atfork(nullptr, nullptr, &ForgetThreadId) == 0;
  (void)registered;
  if (cachedThreadId == 0) cachedThreadId = static_cast<int32_t>(gettid());
  return cachedThreadId;
}

template <class Number>
void AppendNumber(std::string& out, Number value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// A text member the way documents store text: bytes that are not UTF-8 are repaired and the
// original bytes follow under the key's "_raw_value" companion.
void AppendTextMember(std::string& out, const char* key, const std::string& text) {
  std::string repaired;
  bool replaced = false;
  bool escape = false;
  if (StringLib::SanitizeUtf8ForJson(text.data(), text.size(), repaired, replaced, escape) !=
      StatusCode::Success) {
    repaired.clear();
    replaced = false;
    escape = false;
  }
  out.push_back('"');
  out.append(key);
  out.append("\":");
  StringLib::AppendJsonEscaped(out, repaired.data(), repaired.size(), escape);
  if (!replaced) return;
  std::string raw;
  if (StringLib::Base64Encode(text.data(), text.size(), raw) != StatusCode::Success) raw.clear();
  out.append(",\"");
  out.append(key);
  out.append("_raw_value\":{\"encoding\":\"UTF8\",\"value\":\"");
  out.append(raw);
  out.append("\"}");
}

}  // namespace

std::string FormatLogTimestamp(int64_t seconds, uint32_t nanoseconds) {
  const time_t whole = static_cast<time_t>(seconds);
  tm utc;
  if (gmtime_r(&whole, &utc) == nullptr) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return std::string();
  }
  char text[64];
  const int length = snprintf(text, sizeof text, "%u-%02u-%02uT%02u:%02u:%02u.%09u",
                              static_cast<unsigned>(utc.tm_year + 1900),
                              static_cast<unsigned>(utc.tm_mon + 1),
                              static_cast<unsigned>(utc.tm_mday),
                              static_cast<unsigned>(utc.tm_hour),
                              static_cast<unsigned>(utc.tm_min),
                              static_cast<unsigned>(utc.tm_sec), nanoseconds % 1000000000u);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof text) {
    NV_TRACE_SET(StatusCode::ExternalFailure);
    return std::string();
  }
  std::string result(text, static_cast<size_t>(length));
  while (result.back() == '0') result.pop_back();
  if (result.back() == '.') result.push_back('0');
  result.push_back('Z');
  return result;
}

void LogRecord::AppendJsonLine(std::string& out) const {
  out.push_back('{');
  if (hasTime) {
    const std::string timestamp = FormatLogTimestamp(seconds, nanoseconds);
    if (!timestamp.empty()) {
      out.append("\"@timestamp\":\"");
      out.append(timestamp);
      out.append("\",");
    }
  }
  out.append("\"agent\":{");
  AppendTextMember(out, "id", agentId);
  out.append(",\"type\":\"endpoint\"},\"kds\":{\"version\":\"8.10.0\"},\"log\":{\"level\":\"");
  out.append(Log::LevelName(level));
  out.append("\",\"origin\":{\"file\":{\"line\":");
  AppendNumber(out, line);
  out.push_back(',');
  AppendTextMember(out, "name", file);
  out.append("}}},");
  AppendTextMember(out, "message", message);
  out.append(",\"process\":{\"pid\":");
  AppendNumber(out, processId);
  out.append(",\"thread\":{\"id\":");
  AppendNumber(out, threadId);
  out.append("}}}\n");
}

namespace LoggingFileHandler {

Mantice::AbstractMaxQueue<LogRecordPtr>& Queue() {
  // Never destroyed: threads may still log while static destructors run.
  static auto* queue = new Mantice::MaxQueue<LogRecordPtr>(kQueueMaximum);
  return *queue;
}

void SetWriterThreadId(int32_t threadId) {
  writerThreadId.store(threadId, std::memory_order_release);
}

int32_t GetWriterThreadId() { return writerThreadId.load(std::memory_order_acquire); }

void Write(int32_t level, const char* file, int32_t line, const char* format, va_list args) {
  const int32_t self = CurrentThreadId();
  if (self == GetWriterThreadId() || Logging::IsOverLimit()) return;
  if (level < 0 || level > LogTrace || format == nullptr || file == nullptr) {
    NV_TRACE_SET(StatusCode::InvalidParameter);
    return;
  }
  auto record = std::make_shared<LogRecord>();
  record->level = level;
  record->file = file;
  record->line = static_cast<uint32_t>(line);
  timespec now{};
  if (PlatformTime::GetRealTime(now) == StatusCode::Success) {
    record->hasTime = true;
    record->seconds = now.tv_sec;
    record->nanoseconds = static_cast<uint32_t>(now.tv_nsec);
  }
  record->agentId = AgentGlobals::Instance().ManagementAgentId.Get();
  record->processId = Logging::GetProcessId();
  record->threadId = self;
  StringLib::VFormatToString(record->message, format, args);
  if (!Queue().Push(record)) NV_TRACE_SET(StatusCode::QueueFull);
}

}  // namespace LoggingFileHandler

#include "support/DebugLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "Log.h"

namespace RulqTest {

namespace {

std::mutex gMutex;
std::vector<std::string> gLines;

void Collect(int32_t, const char*, int32_t, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int size = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  vsnprintf(line.data(), line.size() + 1, format, args);
  const size_t space = line.find(' ');
  if (space != std::string::npos && line.find(':') < space) line.erase(0, space + 1);
  std::lock_guard<std::mutex> lock(gMutex);
  gLines.push_back(line);
}

}  // namespace

DebugLog::DebugLog() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.clear();
  }
  // Outside the lock: the handler runs under the log's dispatch lock and then takes this one.
  Log::AddHandler(LogDebug, Collect);
}

DebugLog::~DebugLog() { Log::RemoveHandler(LogDebug, Collect); }

std::vector<std::string> DebugLog::Lines() const {
  std::lock_guard<std::mutex> lock(gMutex);
  return gLines;
}

}  // namespace RulqTest

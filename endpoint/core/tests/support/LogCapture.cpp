#include "support/LogCapture.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex gMutex;
std::vector<std::string> gLines;

void Capture(int32_t, const char*, int32_t, const char* format, va_list args) {
  char buffer[1024];
  vsnprintf(buffer, sizeof buffer, format, args);
  std::lock_guard<std::mutex> locked(gMutex);
  gLines.emplace_back(buffer);
}

}  // namespace

LogCapture::LogCapture(std::vector<int32_t> levels) : levels_(std::move(levels)) {
  Clear();
  for (int32_t level : levels_) Log::AddHandler(level, &Capture);
}

LogCapture::~LogCapture() {
  for (int32_t level : levels_) Log::RemoveHandler(level, &Capture);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> locked(gMutex);
  return gLines;
}

size_t LogCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> locked(gMutex);
  size_t count = 0;
  for (const auto& line : gLines) count += line.find(text) != std::string::npos;
  return count;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> locked(gMutex);
  gLines.clear();
}

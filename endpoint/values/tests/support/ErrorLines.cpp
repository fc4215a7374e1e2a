#include "support/ErrorLines.h"

#include <cstdarg>
#include <cstdio>

#include "Log.h"

namespace {

std::vector<std::string> gLines;

void Capture(int32_t, const char*, int32_t, const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  gLines.push_back(text);
}

}  // namespace

ErrorLines::ErrorLines() {
  gLines.clear();
  Log::AddHandler(LogError, Capture);
}

ErrorLines::~ErrorLines() { Log::RemoveHandler(LogError, Capture); }

const std::vector<std::string>& ErrorLines::Lines() const { return gLines; }

bool ErrorLines::Contains(const std::string& text) const {
  for (const std::string& line : gLines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void ErrorLines::Clear() { gLines.clear(); }

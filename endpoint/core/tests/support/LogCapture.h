#pragma once

#include <string>
#include <vector>

#include "Log.h"

// Collects every message logged at the given levels while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::vector<int32_t> levels = {LogError, LogWarning, LogInfo, LogDebug,
                                                     LogTrace});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // Messages that contain the text.
  size_t Count(const std::string& text) const;
  void Clear();

 private:
  std::vector<int32_t> levels_;
};

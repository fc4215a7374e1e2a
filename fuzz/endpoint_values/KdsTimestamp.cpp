#include <cstddef>
#include <cstdint>
#include <string>

#include "KDSUtilities.h"

// A UTC time the reader accepts must format to a text that reads back as the same time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int64_t seconds = 0;
  uint64_t nanoseconds = 0;
  if (KDSUtilities::ParseTimestamp(text, seconds, nanoseconds) != 0) return 0;
  if (nanoseconds > 999999999) __builtin_trap();
  if (text.find('Z') == std::string::npos) return 0;
  const std::string formatted = KDSUtilities::FormatTimestamp(seconds, nanoseconds);
  if (formatted.empty()) return 0;
  int64_t againSeconds = 0;
  uint64_t againNanoseconds = 0;
  if (KDSUtilities::ParseTimestamp(formatted, againSeconds, againNanoseconds) != 0)
    __builtin_trap();
  if (againSeconds != seconds || againNanoseconds != nanoseconds) __builtin_trap();
  return 0;
}

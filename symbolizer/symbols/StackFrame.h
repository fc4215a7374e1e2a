#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace symbols {

inline constexpr std::string_view kKdsVersion = "1.12.0";

// One symbolized frame: one entry per inline level, outermost first.
struct StackFrame {
  std::string KdsVersion;
  std::vector<std::string> FileName;
  std::vector<std::string> FunctionName;
  std::vector<uint32_t> LineNumber;

  // The document's JSON text, ending in a newline.
  std::string MarshalJSON() const;
};

// Appends text as a JSON string; bytes that are not valid UTF-8 become U+FFFD.
void AppendQuotedString(std::string& out, std::string_view text);
void AppendDecimal(std::string& out, uint64_t value);

}  // namespace symbols

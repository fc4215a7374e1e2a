#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "StatusCode.h"

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

// A compiled PCRE2 pattern. Several threads may match against one compiled Regex at once;
// compiling or destroying it must not overlap with matching. Log lines name the caller's
// source file and line.
class Regex {
 public:
  enum Option : uint32_t {
    IgnoreCase = 0x01,
    Multiline = 0x02,
    DotAll = 0x04,
    Anchored = 0x08,
    Utf = 0x10,
    Jit = 0x20,
  };

  Regex() = default;
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  StatusCode Compile(const char* pattern, uint32_t options, const char* file = __builtin_FILE(),
                     int line = __builtin_LINE());
  // The whole match, then groups 1 up to the highest that took part; unset groups are empty.
  // NotFound when nothing matches; an engine failure (the match limit included) is
  // ExternalFailure, never a silent "no match".
  StatusCode Match(const char* text, size_t length, std::vector<std::string>& results,
                   const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;
  StatusCode IsMatch(const char* text, size_t length, int& pairs,
                     const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;

  // The whole text against the pattern, anchored as ^(?:pattern)$.
  static bool IsFullMatch(const char* text, const char* pattern);
  static std::string GetErrorMessage(int code);

  bool IsCompiled() const { return code_ != nullptr; }
  const std::string& GetPattern() const { return pattern_; }

 private:
  void Reset();
  // The engine's result, or a negative engine code; pairs is filled on a match.
  int Run(const char* text, size_t length, std::vector<size_t>* offsets) const;
  StatusCode Judge(int result, const char* file, int line) const;

  pcre2_real_code_8* code_ = nullptr;
  pcre2_real_match_context_8* context_ = nullptr;
  std::string pattern_;
};

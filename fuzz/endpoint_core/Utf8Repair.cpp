#include <cstddef>
#include <cstdint>
#include <string>

#include "StringLib.h"
#include "Unicode.h"

namespace {

bool IsValid(const std::string& s) {
  return unicode_utf8_valid_length(reinterpret_cast<const uint8_t*>(s.data()), s.size()) ==
         s.size();
}

}  // namespace

// Whatever the bytes, the repaired forms are valid UTF-8, valid input passes unchanged, and the
// decoder agrees with the validator.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const bool valid = IsValid(input);

  std::string repaired;
  bool replaced = false;
  bool needsEscaping = false;
  if (StringLib::SanitizeUtf8ForJson(input.data(), input.size(), repaired, replaced,
                                     needsEscaping) != 0)
    __builtin_trap();
  if (!IsValid(repaired) || replaced == valid) __builtin_trap();
  if (valid && repaired != input) __builtin_trap();
  if (needsEscaping != (replaced || StringLib::JsonEscapeAdded(input.data(), input.size()) != 0))
    __builtin_trap();

  std::string inPlace = input;
  StringLib::SanitizeUtf8(inPlace);
  if (inPlace.size() != input.size() || !IsValid(inPlace)) __builtin_trap();
  if (valid && inPlace != input) __builtin_trap();

  const uint8_t* p = data;
  size_t left = size;
  uint32_t codePoint = 0;
  while (left > 0 && unicode_decode_utf8(&p, &left, &codePoint) == 0) {
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) __builtin_trap();
  }
  if ((left == 0) != valid) __builtin_trap();

  std::string escaped;
  StringLib::AppendJsonEscaped(escaped, repaired.data(), repaired.size(), true);
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (static_cast<uint8_t>(escaped[i]) < 0x20) __builtin_trap();
  }
  return 0;
}

#include "AppendEscaped.h"

#include <cstring>

namespace RulqLib {

const char kRegexSpecialChars[] = "/\\.^$|[]()!?*+-{}";

void AppendEscaped(const char* bytes, size_t count, std::string& out) {
  out.reserve(out.size() + count);
  for (size_t i = 0; i < count; ++i) {
    const char c = bytes[i];
    if (c != '\0' && std::strchr(kRegexSpecialChars, c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace RulqLib

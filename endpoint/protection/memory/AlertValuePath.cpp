#include <cstdint>
#include <string>
#include <string_view>

#include "MemoryProtection.h"
#include "UnicodeString.h"
#include "Value.h"

namespace {

struct PathComponent {
  std::string_view name;
  bool indexed = false;
  size_t index = 0;
};

StatusCode ParsePathIndex(std::string_view digits, size_t& index) {
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return StatusCode::InvalidInput;
  }
  if (digits.size() > 1 && digits.front() == '0') return StatusCode::InvalidInput;
  for (const char c : digits) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return StatusCode::Overflow;
  }
  index = static_cast<size_t>(value);
  return StatusCode::Success;
}

StatusCode ParsePathComponent(std::string_view text, PathComponent& out) {
  out = PathComponent{text};
  const size_t open = text.find('[');
  if (open == std::string_view::npos) return StatusCode::Success;
  if (open == 0) return StatusCode::InvalidParameter;
  const size_t close = text.find(']', open);
  if (close == std::string_view::npos || close < open) return StatusCode::Success;
  if (close + 1 != text.size()) return StatusCode::InvalidParameter;
  if (close == open + 1) return StatusCode::Success;
  out.indexed = true;
  out.name = text.substr(0, open);
  return ParsePathIndex(text.substr(open + 1, close - open - 1), out.index);
}

StatusCode ResolveValuePath(const Value::Map& map, std::string_view path, std::string& out) {
  const size_t dot = path.find('.');
  PathComponent component;
  StatusCode status = ParsePathComponent(path.substr(0, dot), component);
  if (status != StatusCode::Success) return status;
  if (dot != std::string_view::npos) {
    const std::string_view rest = path.substr(dot + 1);
    if (rest.empty()) return StatusCode::InvalidParameter;
    Value::Map inner;
    status = component.indexed ? map.GetMapFromArray(component.name, component.index, inner)
                               : map.GetMap(component.name, inner);
    if (status != StatusCode::Success) return status;
    return ResolveValuePath(inner, rest, out);
  }
  UnicodeString text;
  if (component.indexed) {
    Value::Vector* vector = nullptr;
    status = map.GetVector(component.name, vector);
    if (status != StatusCode::Success) return status;
    status = vector->GetUnicodeStringAt(component.index, text);
  } else {
    status = map.GetUnicodeString(component.name, text);
  }
  if (status != StatusCode::Success) return status;
  size_t length = 0;
  const char* utf8 = text.GetUtf8(true, &length);
  out.assign(utf8 != nullptr ? utf8 : "", utf8 != nullptr ? length : 0);
  return StatusCode::Success;
}

}  // namespace

namespace MemoryProtection {

StatusCode GetValueAtPath(const Value::Map& map, const char* path, std::string& out) {
  if (path == nullptr) return StatusCode::InvalidParameter;
  return ResolveValuePath(map, path, out);
}

}  // namespace MemoryProtection

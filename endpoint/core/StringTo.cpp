#include "StringTo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "Memory.h"

namespace {

StatusCode Fail(StatusCode status) {
  NV_TRACE_RETURN(status);
  return status;
}

}  // namespace

StatusCode string_to_u64(const char* text, size_t length, uint64_t* value) {
  if (text == nullptr || value == nullptr || length == 0) return Fail(StatusCode::InvalidParameter);
  if (text[0] == '0' && length > 1) return Fail(StatusCode::InvalidInput);
  uint64_t result = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return StatusCode::InvalidInput;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) return Fail(StatusCode::Overflow);
    result = result * 10 + digit;
  }
  *value = result;
  return StatusCode::Success;
}

StatusCode string_to_u32(const char* text, size_t length, uint32_t* value) {
  if (text == nullptr || value == nullptr || length == 0) return Fail(StatusCode::InvalidParameter);
  uint64_t wide = 0;
  const StatusCode status = string_to_u64(text, length, &wide);
  if (status != StatusCode::Success) return status;
  if (wide > UINT32_MAX) return Fail(StatusCode::Overflow);
  *value = static_cast<uint32_t>(wide);
  return StatusCode::Success;
}

StatusCode string_to_s64(const char* text, size_t length, int64_t* value) {
  if (text == nullptr || value == nullptr || length == 0) return Fail(StatusCode::InvalidParameter);
  uint64_t magnitude = 0;
  if (text[0] == '-') {
    if (length == 1) return Fail(StatusCode::InvalidInput);
    if (text[1] == '0' && length != 2) return Fail(StatusCode::InvalidInput);
    const StatusCode status = string_to_u64(text + 1, length - 1, &magnitude);
    if (status != StatusCode::Success) return Fail(status);
    constexpr uint64_t kMostNegative = uint64_t{1} << 63;
    if (magnitude > kMostNegative) return Fail(StatusCode::Overflow);
    *value = magnitude == kMostNegative ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return StatusCode::Success;
  }
  if (text[0] == '0' && length > 1) return Fail(StatusCode::InvalidInput);
  const StatusCode status = string_to_u64(text, length, &magnitude);
  if (status != StatusCode::Success) return Fail(status);
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return Fail(StatusCode::Overflow);
  *value = static_cast<int64_t>(magnitude);
  return StatusCode::Success;
}

StatusCode string_to_double(const char* text, size_t length, double* value) {
  if (text != nullptr)
    NV_LOG(LogTrace, "Trying to parse %.*s", static_cast<int>(length), text);
  if (text == nullptr || value == nullptr || length == 0) return Fail(StatusCode::InvalidParameter);
  if (length == 1 && text[0] == '-') return Fail(StatusCode::InvalidInput);
  if (length > 2 && text[0] == '-' && text[1] == '0' && text[2] != '.')
    return Fail(StatusCode::InvalidInput);
  if (length > 1 && text[0] == '0' && text[1] != '.') return Fail(StatusCode::InvalidInput);
  bool dot = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '-') {
      if (i != 0) return Fail(StatusCode::InvalidInput);
    } else if (c == '.') {
      NV_LOG(LogTrace, "Found a dot!");
      if (dot) return Fail(StatusCode::InvalidInput);
      dot = true;
    } else if (c < '0' || c > '9') {
      return Fail(StatusCode::InvalidInput);
    }
  }
  auto* copy = static_cast<char*>(calloc(length + 1, 1));
  if (copy == nullptr) return Fail(StatusCode::OutOfMemory);
  memcpy(copy, text, length);
  double parsed = 0;
  const int read = sscanf(copy, "%lf", &parsed);
  free(copy);
  if (read != 1) return Fail(StatusCode::ExternalFailure);
  *value = parsed;
  return StatusCode::Success;
}

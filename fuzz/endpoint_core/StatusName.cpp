#include <cstddef>
#include <cstdint>
#include <cstring>

#include "StatusCode.h"

// Any 32-bit code must map to a non-null text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t code = 0;
  std::memcpy(&code, data, size < sizeof code ? size : sizeof code);
  if (StatusCode::GetName(code) == nullptr) __builtin_trap();
  return 0;
}

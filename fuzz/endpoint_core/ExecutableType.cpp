#include <cstddef>
#include <cstdint>
#include <memory>

#include "Buffer.h"
#include "PlatformFileType.h"

// Any bytes: no read past the data. Beyond 64 bytes the buffer judgement cannot depend on what
// follows the header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto buffer = std::make_shared<Buffer>();
  buffer->Assign(data, size);
  const bool whole = PlatformFileType::IsExecutableBuffer(buffer);
  if (size > 64) {
    buffer->Resize(64);
    if (PlatformFileType::IsExecutableBuffer(buffer) != whole) __builtin_trap();
  }
  return 0;
}

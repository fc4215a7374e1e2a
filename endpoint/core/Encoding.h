#pragma once

#include <cstddef>
#include <cstdint>

#include "StatusCode.h"

// Standard-alphabet Base64 with "=" padding; *bytes must be null on entry and receives a
// Memory::Allocate block, zero-terminated, that the caller frees with Memory::Free.
StatusCode encoding_base64_decode(const char* text, size_t length, uint8_t** bytes,
                                  size_t* byteLength);

namespace Encoding {

// *text must be null on entry; receives a zero-terminated Memory::Allocate block.
StatusCode Base64Encode(const void* bytes, size_t length, char** text, size_t* textLength);

}  // namespace Encoding

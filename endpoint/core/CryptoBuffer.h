#pragma once

#include <cstdint>
#include <vector>

#include "StatusCode.h"

// The document log's output area: writers reserve room after `used`, write there, then advance.
// The room only grows, up to 100 MiB; owners reset `used` to reuse it.
class CryptoBuffer {
 public:
  static constexpr uint64_t kMaxSize = 104857600;

  // Makes room for n bytes after `used`; offset receives where writing may start.
  StatusCode Reserve(uint64_t n, uint64_t* offset = nullptr);
  // Marks n more bytes after `used` as valid; previous receives the old `used`.
  StatusCode Advance(uint64_t n, uint64_t* previous = nullptr);

  uint64_t Free() const { return data.size() - used; }
  uint8_t* WritePosition() { return data.data() + used; }

  uint64_t used = 0;
  std::vector<uint8_t> data;
};

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Error.h"

namespace symbols::uleb128 {

// Appends the code of v (1 to 10 bytes).
void Encode(std::string& out, uint64_t v);

// The codes of all values, back to back, in base64url without padding. buffer's storage is
// reused: pass the previous result back in.
std::string& EncodeArrayBase64(std::string& buffer, const std::vector<uint32_t>& values);
std::string& EncodeArrayBase64(std::string& buffer, const uint32_t* values, size_t count);

struct DecodeResult {
  std::vector<uint64_t> values;
  size_t consumed = 0;
  Error error;
};
DecodeResult DecodeArray(std::string_view bytes);
// Same, into a caller's list (cleared first); returns the bytes consumed.
size_t DecodeArrayInto(std::string_view bytes, std::vector<uint64_t>& values, Error& error);

struct ReadResult {
  uint32_t value = 0;
  Error error;
};
// One 32-bit value, one byte at a time.
ReadResult DecodeFromReader(InputStream& in);

}  // namespace symbols::uleb128

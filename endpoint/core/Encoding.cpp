#include "Encoding.h"

#include "Log.h"
#include "Memory.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kPad = -2;
constexpr int8_t kBad = -1;

constexpr struct DecodeTable {
  int8_t value[256];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = kBad;
    for (int i = 0; i < 64; ++i) value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    value[static_cast<uint8_t>('=')] = kPad;
  }
} kDecode;

StatusCode Fail(StatusCode status) {
  NV_TRACE_RETURN(status);
  return status;
}

}  // namespace

StatusCode encoding_base64_decode(const char* text, size_t length, uint8_t** bytes,
                                  size_t* byteLength) {
  if (text == nullptr || length % 4 != 0 || bytes == nullptr || *bytes != nullptr ||
      byteLength == nullptr)
    return Fail(StatusCode::InvalidParameter);
  auto* out = static_cast<uint8_t*>(Memory::Allocate(length / 4 * 3 + 1));
  if (out == nullptr) return Fail(StatusCode::OutOfMemory);
  size_t written = 0;
  size_t pads = 0;
  for (size_t block = 0; block < length; block += 4) {
    uint32_t bits = 0;
    for (size_t i = block; i < block + 4; ++i) {
      const int8_t v = kDecode.value[static_cast<uint8_t>(text[i])];
      if (v == kPad) {
        if (i + 2 < length) {
          Memory::Free(out);
          return Fail(StatusCode::InvalidInput);
        }
        ++pads;
        bits <<= 6;
        continue;
      }
      if (v == kBad || pads != 0) {
        Memory::Free(out);
        return Fail(StatusCode::InvalidInput);
      }
      bits = bits << 6 | static_cast<uint32_t>(v);
    }
    out[written++] = static_cast<uint8_t>(bits >> 16);
    if (pads < 2) out[written++] = static_cast<uint8_t>(bits >> 8);
    if (pads < 1) out[written++] = static_cast<uint8_t>(bits);
  }
  out[written] = 0;
  *bytes = out;
  *byteLength = written;
  return StatusCode::Success;
}

namespace Encoding {

StatusCode Base64Encode(const void* bytes, size_t length, char** text, size_t* textLength) {
  if (bytes == nullptr || text == nullptr || *text != nullptr || textLength == nullptr ||
      length > SIZE_MAX / 6)
    return Fail(StatusCode::InvalidParameter);
  auto* out = static_cast<char*>(Memory::Allocate(length * 6 / 4 + 4));
  if (out == nullptr) return Fail(StatusCode::OutOfMemory);
  const auto* in = static_cast<const uint8_t*>(bytes);
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t bits = static_cast<uint32_t>(in[i]) << 16 | in[i + 1] << 8 | in[i + 2];
    out[o++] = kAlphabet[bits >> 18];
    out[o++] = kAlphabet[bits >> 12 & 63];
    out[o++] = kAlphabet[bits >> 6 & 63];
    out[o++] = kAlphabet[bits & 63];
  }
  if (length - i == 1) {
    const uint32_t bits = static_cast<uint32_t>(in[i]) << 16;
    out[o++] = kAlphabet[bits >> 18];
    out[o++] = kAlphabet[bits >> 12 & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (length - i == 2) {
    const uint32_t bits = static_cast<uint32_t>(in[i]) << 16 | in[i + 1] << 8;
    out[o++] = kAlphabet[bits >> 18];
    out[o++] = kAlphabet[bits >> 12 & 63];
    out[o++] = kAlphabet[bits >> 6 & 63];
    out[o++] = '=';
  }
  out[o] = 0;
  *text = out;
  *textLength = o;
  return StatusCode::Success;
}

}  // namespace Encoding

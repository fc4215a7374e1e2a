#pragma once

#include <cstddef>
#include <cstdint>

#include "StatusCode.h"

// The encoding tags of a text; UnicodeString inherits them as UnicodeString::Encoding.
struct UnicodeEncodingTags {
  enum Encoding : uint8_t { Unset = 0, UTF8 = 1, UTF16LE = 2, UTF16BE = 3, UTF32LE = 4, UTF32BE = 5 };
};

// One code point at a time. Decoders take the read position and the bytes left by address and
// advance both on success. Encoders append to a growable block from Memory::Allocate described
// by its data pointer, used bytes and capacity.
//
// UTF-8 follows RFC 3629 both ways: overlong forms, surrogates and values above U+10FFFF are
// refused, so nothing decoded or encoded here can put invalid UTF-8 into a document.

using UnicodeUnitLoader = uint16_t (*)(const uint8_t* unit);
using UnicodeEncoder = StatusCode (*)(uint8_t** data, size_t* used, size_t* capacity,
                                      uint32_t codePoint, bool growable);

StatusCode unicode_decode_utf8(const uint8_t** text, size_t* count, uint32_t* codePoint);
StatusCode unicode_decode_utf16(const uint8_t** text, size_t* count, uint32_t* codePoint,
                                UnicodeUnitLoader load);
StatusCode unicode_decode_utf16le(const uint8_t** text, size_t* count, uint32_t* codePoint);
StatusCode unicode_decode_utf16be(const uint8_t** text, size_t* count, uint32_t* codePoint);
StatusCode unicode_decode_utf32le(const uint8_t** text, size_t* count, uint32_t* codePoint);
StatusCode unicode_decode_utf32be(const uint8_t** text, size_t* count, uint32_t* codePoint);

uint16_t unicode_load_unit_le(const uint8_t* unit);
uint16_t unicode_load_unit_be(const uint8_t* unit);

StatusCode unicode_reserve(size_t needed, uint8_t** data, size_t* used, size_t* capacity,
                           bool growable);

StatusCode unicode_encode_utf8(uint8_t** data, size_t* used, size_t* capacity, uint32_t codePoint,
                               bool growable);
StatusCode unicode_encode_utf16le(uint8_t** data, size_t* used, size_t* capacity,
                                  uint32_t codePoint, bool growable);
StatusCode unicode_encode_utf16be(uint8_t** data, size_t* used, size_t* capacity,
                                  uint32_t codePoint, bool growable);
StatusCode unicode_encode_utf32le(uint8_t** data, size_t* used, size_t* capacity,
                                  uint32_t codePoint, bool growable);
StatusCode unicode_encode_utf32be(uint8_t** data, size_t* used, size_t* capacity,
                                  uint32_t codePoint, bool growable);

// Encodes U+FFFD in place of a code point the encoder refuses and sets *error to 1.
StatusCode unicode_encode_or_replace(UnicodeEncoder encoder, uint8_t** data, size_t* used,
                                     size_t* capacity, uint32_t codePoint, int* error,
                                     bool growable);
// Every unit that does not decode yields one U+FFFD, *error set, and decoding resumes at the
// next unit.
StatusCode unicode_decode_or_replace(uint8_t encoding, const uint8_t** text, size_t* count,
                                     uint32_t* codePoint, int* error);

// The length (1 to 4) of the valid UTF-8 sequence that starts at text, 0 when the byte there
// starts none.
inline size_t unicode_utf8_sequence_length(const uint8_t* text, size_t left) {
  const uint8_t lead = text[0];
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  auto follows = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  if (lead < 0xE0) return left >= 2 && follows(text[1]) ? 2 : 0;
  if (lead < 0xF0) {
    if (left < 3) return 0;
    const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
    const uint8_t high = lead == 0xED ? 0x9F : 0xBF;
    return text[1] >= low && text[1] <= high && follows(text[2]) ? 3 : 0;
  }
  if (lead < 0xF5) {
    if (left < 4) return 0;
    const uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
    const uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
    return text[1] >= low && text[1] <= high && follows(text[2]) && follows(text[3]) ? 4 : 0;
  }
  return 0;
}

// How many leading bytes of the text form valid UTF-8; equal to length for a valid text.
// Runs of ASCII are checked eight bytes at a time.
size_t unicode_utf8_valid_length(const uint8_t* text, size_t length);

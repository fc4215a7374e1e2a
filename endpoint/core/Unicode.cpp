#include "Unicode.h"

#include <cstring>

#include "Log.h"
#include "Memory.h"

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

StatusCode UtfCodecFail(StatusCode status) {
  NV_TRACE_RETURN(status);
  return status;
}

uint32_t Load32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t Load32be(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[0]) << 24;
}

StatusCode DecodeUtf32(const uint8_t** text, size_t* count, uint32_t* codePoint,
                       uint32_t (*load)(const uint8_t*)) {
  if (text == nullptr || *text == nullptr || count == nullptr || codePoint == nullptr)
    return UtfCodecFail(StatusCode::UnexpectedFailure);
  if (*count < 4) return UtfCodecFail(StatusCode::InvalidInput);
  *codePoint = load(*text);
  *text += 4;
  *count -= 4;
  return StatusCode::Success;
}

// Room for `room` bytes at a position that is a whole number of units.
StatusCode MakeRoom(uint8_t** data, size_t* used, size_t* capacity, bool growable, size_t unit,
                    size_t room) {
  const StatusCode status = unicode_reserve(room, data, used, capacity, growable);
  if (status != StatusCode::Success) return UtfCodecFail(status);
  if (*used % unit != 0 || *used > *capacity || *capacity - *used < room)
    return UtfCodecFail(StatusCode::UnexpectedFailure);
  return StatusCode::Success;
}

StatusCode EncodeUtf16(uint8_t** data, size_t* used, size_t* capacity, uint32_t codePoint,
                       bool growable, bool bigEndian) {
  const StatusCode status = MakeRoom(data, used, capacity, growable, 2, 4);
  if (status != StatusCode::Success) return status;
  if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
    NV_LOG(LogError, "Impossible UTF16 codepoint (0x%x)", codePoint);
    return UtfCodecFail(StatusCode::OutOfRange);
  }
  uint16_t units[2];
  size_t n = 1;
  if (codePoint < 0x10000) {
    units[0] = static_cast<uint16_t>(codePoint);
  } else {
    const uint32_t v = codePoint - 0x10000;
    units[0] = static_cast<uint16_t>(0xD800 + (v >> 10));
    units[1] = static_cast<uint16_t>(0xDC00 + (v & 0x3FF));
    n = 2;
  }
  uint8_t* out = *data + *used;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t high = static_cast<uint8_t>(units[i] >> 8);
    const uint8_t low = static_cast<uint8_t>(units[i]);
    out[2 * i] = bigEndian ? high : low;
    out[2 * i + 1] = bigEndian ? low : high;
  }
  *used += 2 * n;
  return StatusCode::Success;
}

StatusCode EncodeUtf32(uint8_t** data, size_t* used, size_t* capacity, uint32_t codePoint,
                       bool growable, bool bigEndian) {
  const StatusCode status = MakeRoom(data, used, capacity, growable, 4, 4);
  if (status != StatusCode::Success) return status;
  uint8_t* out = *data + *used;
  for (int i = 0; i < 4; ++i) {
    const uint8_t byte = static_cast<uint8_t>(codePoint >> (8 * i));
    out[bigEndian ? 3 - i : i] = byte;
  }
  *used += 4;
  return StatusCode::Success;
}

}  // namespace

uint16_t unicode_load_unit_le(const uint8_t* unit) {
  return static_cast<uint16_t>(unit[0] | unit[1] << 8);
}

uint16_t unicode_load_unit_be(const uint8_t* unit) {
  return static_cast<uint16_t>(unit[0] << 8 | unit[1]);
}

StatusCode unicode_decode_utf8(const uint8_t** text, size_t* count, uint32_t* codePoint) {
  const uint8_t* p = *text;
  if (*count == 0) return UtfCodecFail(StatusCode::InvalidInput);
  const size_t length = unicode_utf8_sequence_length(p, *count);
  uint32_t value = 0;
  switch (length) {
    case 1:
      value = p[0];
      break;
    case 2:
      value = (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
      break;
    case 3:
      value = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
      break;
    case 4:
      value = (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
      break;
    default:
      return UtfCodecFail(StatusCode::InvalidInput);
  }
  *codePoint = value;
  *text += length;
  *count -= length;
  return StatusCode::Success;
}

size_t unicode_utf8_valid_length(const uint8_t* text, size_t length) {
  size_t i = 0;
  while (i < length) {
    while (i + 8 <= length) {
      uint64_t word;
      memcpy(&word, text + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= length) break;
    if (text[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t n = unicode_utf8_sequence_length(text + i, length - i);
    if (n == 0) return i;
    i += n;
  }
  return length;
}

StatusCode unicode_decode_utf16(const uint8_t** text, size_t* count, uint32_t* codePoint,
                                UnicodeUnitLoader load) {
  if (text == nullptr || *text == nullptr || count == nullptr || codePoint == nullptr ||
      load == nullptr)
    return UtfCodecFail(StatusCode::UnexpectedFailure);
  if (*count < 2) return UtfCodecFail(StatusCode::InvalidInput);
  const uint16_t first = load(*text);
  if (first < 0xD800 || first > 0xDFFF) {
    *codePoint = first;
    *text += 2;
    *count -= 2;
    return StatusCode::Success;
  }
  if (*count < 4) return UtfCodecFail(StatusCode::InvalidInput);
  const uint16_t second = load(*text + 2);
  if (first > 0xDBFF || second < 0xDC00 || second > 0xDFFF) return UtfCodecFail(StatusCode::InvalidInput);
  *codePoint = 0x10000 + ((static_cast<uint32_t>(first) - 0xD800) << 10) + (second - 0xDC00u);
  *text += 4;
  *count -= 4;
  return StatusCode::Success;
}

StatusCode unicode_decode_utf16le(const uint8_t** text, size_t* count, uint32_t* codePoint) {
  return unicode_decode_utf16(text, count, codePoint, unicode_load_unit_le);
}

StatusCode unicode_decode_utf16be(const uint8_t** text, size_t* count, uint32_t* codePoint) {
  return unicode_decode_utf16(text, count, codePoint, unicode_load_unit_be);
}

StatusCode unicode_decode_utf32le(const uint8_t** text, size_t* count, uint32_t* codePoint) {
  return DecodeUtf32(text, count, codePoint, Load32le);
}

StatusCode unicode_decode_utf32be(const uint8_t** text, size_t* count, uint32_t* codePoint) {
  return DecodeUtf32(text, count, codePoint, Load32be);
}

StatusCode unicode_reserve(size_t needed, uint8_t** data, size_t* used, size_t* capacity,
                           bool growable) {
  if (data == nullptr || used == nullptr || capacity == nullptr)
    return UtfCodecFail(StatusCode::UnexpectedFailure);
  if (*data == nullptr) {
    if (!growable) return UtfCodecFail(StatusCode::InvalidInput);
    auto* block = static_cast<uint8_t*>(Memory::Allocate(256));
    if (block == nullptr) return UtfCodecFail(StatusCode::OutOfMemory);
    *data = block;
    *used = 0;
    *capacity = 256;
  }
  if (*capacity >= *used && *capacity - *used >= needed) return StatusCode::Success;
  if (!growable) return UtfCodecFail(StatusCode::InvalidInput);
  if (*capacity < *used) return UtfCodecFail(StatusCode::UnexpectedFailure);
  const size_t doubled = *capacity * 2;
  if (doubled <= 255) return UtfCodecFail(StatusCode::UnexpectedFailure);
  if (*capacity > SIZE_MAX / 2 || doubled >= SIZE_MAX - 7) return UtfCodecFail(StatusCode::InvalidParameter);
  auto* block = static_cast<uint8_t*>(Memory::Reallocate(*data, doubled));
  if (block == nullptr) return UtfCodecFail(StatusCode::OutOfMemory);
  *data = block;
  *capacity = doubled;
  return StatusCode::Success;
}

StatusCode unicode_encode_utf8(uint8_t** data, size_t* used, size_t* capacity, uint32_t codePoint,
                               bool growable) {
  const StatusCode status = MakeRoom(data, used, capacity, growable, 1, 6);
  if (status != StatusCode::Success) return status;
  if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
    NV_LOG(LogError, "Impossible UTF8 codepoint (0x%x)", codePoint);
    return UtfCodecFail(StatusCode::ConversionFailure);
  }
  uint8_t* out = *data + *used;
  size_t n;
  if (codePoint < 0x80) {
    out[0] = static_cast<uint8_t>(codePoint);
    n = 1;
  } else if (codePoint < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | codePoint >> 6);
    out[1] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
    n = 2;
  } else if (codePoint < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | codePoint >> 12);
    out[1] = static_cast<uint8_t>(0x80 | (codePoint >> 6 & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
    n = 3;
  } else {
    out[0] = static_cast<uint8_t>(0xF0 | codePoint >> 18);
    out[1] = static_cast<uint8_t>(0x80 | (codePoint >> 12 & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (codePoint >> 6 & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
    n = 4;
  }
  *used += n;
  return StatusCode::Success;
}

StatusCode unicode_encode_utf16le(uint8_t** data, size_t* used, size_t* capacity,
                                  uint32_t codePoint, bool growable) {
  return EncodeUtf16(data, used, capacity, codePoint, growable, false);
}

StatusCode unicode_encode_utf16be(uint8_t** data, size_t* used, size_t* capacity,
                                  uint32_t codePoint, bool growable) {
  return EncodeUtf16(data, used, capacity, codePoint, growable, true);
}

StatusCode unicode_encode_utf32le(uint8_t** data, size_t* used, size_t* capacity,
                                  uint32_t codePoint, bool growable) {
  return EncodeUtf32(data, used, capacity, codePoint, growable, false);
}

StatusCode unicode_encode_utf32be(uint8_t** data, size_t* used, size_t* capacity,
                                  uint32_t codePoint, bool growable) {
  return EncodeUtf32(data, used, capacity, codePoint, growable, true);
}

StatusCode unicode_encode_or_replace(UnicodeEncoder encoder, uint8_t** data, size_t* used,
                                     size_t* capacity, uint32_t codePoint, int* error,
                                     bool growable) {
  if (encoder == nullptr || error == nullptr) return UtfCodecFail(StatusCode::UnexpectedFailure);
  if (encoder(data, used, capacity, codePoint, growable) == StatusCode::Success)
    return StatusCode::Success;
  const StatusCode status = encoder(data, used, capacity, kReplacement, growable);
  if (status != StatusCode::Success) return UtfCodecFail(status);
  *error = 1;
  return StatusCode::Success;
}

StatusCode unicode_decode_or_replace(uint8_t encoding, const uint8_t** text, size_t* count,
                                     uint32_t* codePoint, int* error) {
  if (text == nullptr || *text == nullptr || count == nullptr || codePoint == nullptr ||
      error == nullptr)
    return UtfCodecFail(StatusCode::UnexpectedFailure);
  size_t unit;
  StatusCode status;
  switch (encoding) {
    case UnicodeEncodingTags::UTF8:
      unit = 1;
      break;
    case UnicodeEncodingTags::UTF16LE:
    case UnicodeEncodingTags::UTF16BE:
      unit = 2;
      break;
    case UnicodeEncodingTags::UTF32LE:
    case UnicodeEncodingTags::UTF32BE:
      unit = 4;
      break;
    default:
      return UtfCodecFail(StatusCode::InvalidParameter);
  }
  if (*count < unit) {
    *codePoint = *count > 0 ? kReplacement : 0;
    *count = 0;
    *error = 1;
    return StatusCode::Success;
  }
  switch (encoding) {
    case UnicodeEncodingTags::UTF8:
      status = unicode_decode_utf8(text, count, codePoint);
      break;
    case UnicodeEncodingTags::UTF16LE:
      status = unicode_decode_utf16(text, count, codePoint, unicode_load_unit_le);
      break;
    case UnicodeEncodingTags::UTF16BE:
      status = unicode_decode_utf16(text, count, codePoint, unicode_load_unit_be);
      break;
    case UnicodeEncodingTags::UTF32LE:
      status = unicode_decode_utf32le(text, count, codePoint);
      break;
    default:
      status = unicode_decode_utf32be(text, count, codePoint);
      break;
  }
  if (status != StatusCode::Success) {
    *codePoint = kReplacement;
    *text += unit;
    *count -= unit;
    *error = 1;
  }
  return StatusCode::Success;
}

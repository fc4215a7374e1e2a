#include "Unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "Memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Decoded {
  StatusCode status;
  uint32_t codePoint;
  size_t consumed;
};

Decoded Decode(StatusCode (*decoder)(const uint8_t**, size_t*, uint32_t*), const Bytes& bytes) {
  const uint8_t* p = bytes.data();
  size_t count = bytes.size();
  uint32_t cp = 0xDEADBEEF;
  const StatusCode status = decoder(&p, &count, &cp);
  EXPECT_EQ(static_cast<size_t>(p - bytes.data()), bytes.size() - count);
  return {status, cp, bytes.size() - count};
}

TEST(UnicodeDecodeTest, Utf8FollowsRfc3629) {
  struct Case {
    Bytes bytes;
    int32_t status;
    uint32_t codePoint;
    size_t consumed;
  } cases[] = {
      {{'A', 'B'}, 0, 'A', 1},
      {{0xC3, 0xA9}, 0, 0xE9, 2},
      {{0xE2, 0x82, 0xAC}, 0, 0x20AC, 3},
      {{0xF0, 0x9F, 0x98, 0x80}, 0, 0x1F600, 4},
      {{0xF4, 0x8F, 0xBF, 0xBF}, 0, 0x10FFFF, 4},
      {{0xEF, 0xBF, 0xBF}, 0, 0xFFFF, 3},
      {{0xC2, 0x80}, 0, 0x80, 2},
      // Overlong forms, surrogates and values past U+10FFFF are refused.
      {{0xC0, 0x80}, StatusCode::InvalidInput, 0, 0},
      {{0xC1, 0xBF}, StatusCode::InvalidInput, 0, 0},
      {{0xE0, 0x9F, 0xBF}, StatusCode::InvalidInput, 0, 0},
      {{0xF0, 0x8F, 0xBF, 0xBF}, StatusCode::InvalidInput, 0, 0},
      {{0xED, 0xA0, 0x80}, StatusCode::InvalidInput, 0, 0},
      {{0xED, 0xBF, 0xBF}, StatusCode::InvalidInput, 0, 0},
      {{0xF4, 0x90, 0x80, 0x80}, StatusCode::InvalidInput, 0, 0},
      {{0xF5, 0x80, 0x80, 0x80}, StatusCode::InvalidInput, 0, 0},
      {{0xF8, 0x88, 0x80, 0x80, 0x80}, StatusCode::InvalidInput, 0, 0},
      {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, StatusCode::InvalidInput, 0, 0},
      // Structural faults.
      {{0xE2, 0x82}, StatusCode::InvalidInput, 0, 0},
      {{0x80}, StatusCode::InvalidInput, 0, 0},
      {{0xFE}, StatusCode::InvalidInput, 0, 0},
      {{0xFF}, StatusCode::InvalidInput, 0, 0},
      {{0xC3, 0x41}, StatusCode::InvalidInput, 0, 0},
      {{}, StatusCode::InvalidInput, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const Decoded d = Decode(unicode_decode_utf8, c.bytes);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.consumed, c.consumed);
    if (c.status == 0) {
      EXPECT_EQ(d.codePoint, c.codePoint);
    }
  }
}

TEST(UnicodeDecodeTest, Utf16AndUtf32BothByteOrders) {
  struct Case {
    StatusCode (*decoder)(const uint8_t**, size_t*, uint32_t*);
    Bytes bytes;
    int32_t status;
    uint32_t codePoint;
    size_t consumed;
  } cases[] = {
      {unicode_decode_utf16le, {0x3D, 0xD8, 0x00, 0xDE}, 0, 0x1F600, 4},
      {unicode_decode_utf16be, {0xD8, 0x3D, 0xDE, 0x00}, 0, 0x1F600, 4},
      {unicode_decode_utf16le, {0x41, 0x00, 0x42, 0x00}, 0, 'A', 2},
      {unicode_decode_utf16be, {0x00, 0xE9}, 0, 0xE9, 2},
      {unicode_decode_utf16le, {0x00, 0xDC, 0x00, 0x00}, StatusCode::InvalidInput, 0, 0},
      {unicode_decode_utf16le, {0x3D, 0xD8, 0x41, 0x00}, StatusCode::InvalidInput, 0, 0},
      {unicode_decode_utf16le, {0x3D, 0xD8}, StatusCode::InvalidInput, 0, 0},
      {unicode_decode_utf16le, {0x41}, StatusCode::InvalidInput, 0, 0},
      {unicode_decode_utf32le, {0x00, 0xF6, 0x01, 0x00}, 0, 0x1F600, 4},
      {unicode_decode_utf32be, {0x00, 0x01, 0xF6, 0x00}, 0, 0x1F600, 4},
      {unicode_decode_utf32le, {0xFF, 0xFF, 0xFF, 0x7F}, 0, 0x7FFFFFFF, 4},
      {unicode_decode_utf32be, {0x00, 0x00, 0x41}, StatusCode::InvalidInput, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const Decoded d = Decode(c.decoder, c.bytes);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.consumed, c.consumed);
    if (c.status == 0) {
      EXPECT_EQ(d.codePoint, c.codePoint);
    }
  }
  uint32_t cp = 0;
  size_t count = 2;
  EXPECT_EQ(unicode_decode_utf16le(nullptr, &count, &cp), StatusCode::UnexpectedFailure);
  EXPECT_EQ(unicode_decode_utf32be(nullptr, &count, &cp), StatusCode::UnexpectedFailure);
}

// A growable block written through the encoders; freed with Memory::Free.
struct Block {
  uint8_t* data = nullptr;
  size_t used = 0;
  size_t capacity = 0;
  ~Block() { Memory::Free(data); }
  Bytes Contents() const { return data ? Bytes(data, data + used) : Bytes{}; }
};

TEST(UnicodeEncodeTest, EachEncoderAppendsItsForm) {
  struct Case {
    UnicodeEncoder encoder;
    uint32_t codePoint;
    int32_t status;
    Bytes bytes;
  } cases[] = {
      {unicode_encode_utf8, 'a', 0, {'a'}},
      {unicode_encode_utf8, 0xE9, 0, {0xC3, 0xA9}},
      {unicode_encode_utf8, 0x20AC, 0, {0xE2, 0x82, 0xAC}},
      {unicode_encode_utf8, 0x1F600, 0, {0xF0, 0x9F, 0x98, 0x80}},
      {unicode_encode_utf8, 0x10FFFF, 0, {0xF4, 0x8F, 0xBF, 0xBF}},
      // What UTF-8 cannot hold is refused rather than written as an invalid sequence.
      {unicode_encode_utf8, 0xD800, StatusCode::ConversionFailure, {}},
      {unicode_encode_utf8, 0x110000, StatusCode::ConversionFailure, {}},
      {unicode_encode_utf8, 0x7FFFFFFF, StatusCode::ConversionFailure, {}},
      {unicode_encode_utf8, 0x80000000, StatusCode::ConversionFailure, {}},
      {unicode_encode_utf16be, 0x1F600, 0, {0xD8, 0x3D, 0xDE, 0x00}},
      {unicode_encode_utf16le, 0x1F600, 0, {0x3D, 0xD8, 0x00, 0xDE}},
      {unicode_encode_utf16le, 0xFFFF, 0, {0xFF, 0xFF}},
      {unicode_encode_utf16be, 0xDC00, StatusCode::OutOfRange, {}},
      {unicode_encode_utf16le, 0x110000, StatusCode::OutOfRange, {}},
      {unicode_encode_utf32le, 0x1F600, 0, {0x00, 0xF6, 0x01, 0x00}},
      {unicode_encode_utf32be, 0xD800, 0, {0x00, 0x00, 0xD8, 0x00}},
  };
  LogCapture log({LogError});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codePoint);
    Block block;
    EXPECT_EQ(c.encoder(&block.data, &block.used, &block.capacity, c.codePoint, true), c.status);
    EXPECT_EQ(block.Contents(), c.bytes);
  }
  EXPECT_EQ(log.Count("Impossible UTF8 codepoint (0x80000000)"), 1u);
  EXPECT_EQ(log.Count("Impossible UTF16 codepoint (0xdc00)"), 1u);
}

TEST(UnicodeEncodeTest, BufferStartsAt256AndDoublesWhenRoomRunsOut) {
  Block block;
  ASSERT_EQ(unicode_encode_utf8(&block.data, &block.used, &block.capacity, 'x', true), 0);
  EXPECT_EQ(block.capacity, 256u);
  EXPECT_EQ(Memory::GetSize(block.data), 256u);
  while (block.capacity - block.used >= 6) {
    ASSERT_EQ(unicode_encode_utf8(&block.data, &block.used, &block.capacity, 'x', true), 0);
  }
  EXPECT_EQ(block.capacity, 256u);
  const size_t before = block.used;
  ASSERT_EQ(unicode_encode_utf8(&block.data, &block.used, &block.capacity, 'y', true), 0);
  EXPECT_EQ(block.capacity, 512u);
  EXPECT_EQ(Memory::GetSize(block.data), 512u);
  EXPECT_EQ(block.data[before], 'y');
  EXPECT_EQ(block.data[0], 'x');
  EXPECT_EQ(block.data[511], 0);
}

TEST(UnicodeEncodeTest, ReserveRefusesWhatItMayNotGrow) {
  Block none;
  EXPECT_EQ(unicode_reserve(4, &none.data, &none.used, &none.capacity, false),
            StatusCode::InvalidInput);
  EXPECT_EQ(unicode_reserve(4, nullptr, &none.used, &none.capacity, true),
            StatusCode::UnexpectedFailure);

  Block small;
  small.data = static_cast<uint8_t*>(Memory::Allocate(8));
  small.capacity = 8;
  small.used = 6;
  EXPECT_EQ(unicode_reserve(2, &small.data, &small.used, &small.capacity, false), 0);
  EXPECT_EQ(unicode_reserve(4, &small.data, &small.used, &small.capacity, false),
            StatusCode::InvalidInput);
  // Doubling 8 gives less than 256: a caller's tiny buffer cannot grow.
  EXPECT_EQ(unicode_reserve(4, &small.data, &small.used, &small.capacity, true),
            StatusCode::UnexpectedFailure);
  small.used = 9;
  EXPECT_EQ(unicode_reserve(1, &small.data, &small.used, &small.capacity, true),
            StatusCode::UnexpectedFailure);

  // A position that is not a whole unit is refused by the wide encoders.
  Block odd;
  odd.data = static_cast<uint8_t*>(Memory::Allocate(256));
  odd.capacity = 256;
  odd.used = 1;
  EXPECT_EQ(unicode_encode_utf16le(&odd.data, &odd.used, &odd.capacity, 'a', false),
            StatusCode::UnexpectedFailure);
  EXPECT_EQ(odd.used, 1u);
}

TEST(UnicodeReplaceTest, EncodeOrReplaceWritesReplacementCharacter) {
  Block block;
  int error = 0;
  EXPECT_EQ(unicode_encode_or_replace(unicode_encode_utf16le, &block.data, &block.used,
                                      &block.capacity, 0x110000, &error, true),
            0);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(block.Contents(), (Bytes{0xFD, 0xFF}));
  error = 0;
  EXPECT_EQ(unicode_encode_or_replace(unicode_encode_utf8, &block.data, &block.used,
                                      &block.capacity, 'a', &error, true),
            0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(unicode_encode_or_replace(nullptr, &block.data, &block.used, &block.capacity, 'a',
                                      &error, true),
            StatusCode::UnexpectedFailure);
  Block fixed;
  EXPECT_EQ(unicode_encode_or_replace(unicode_encode_utf8, &fixed.data, &fixed.used,
                                      &fixed.capacity, 'a', &error, false),
            StatusCode::InvalidInput);
}

TEST(UnicodeReplaceTest, DecodeOrReplaceResumesAtNextUnit) {
  struct Step {
    uint32_t codePoint;
    int error;
    size_t left;
  };
  struct Case {
    uint8_t encoding;
    Bytes bytes;
    std::vector<Step> steps;
  } cases[] = {
      // One valid UTF-16 unit and one stray byte.
      {UnicodeEncodingTags::UTF16LE, {0x41, 0x00, 0x42}, {{'A', 0, 1}, {0xFFFD, 1, 0}}},
      // A lone high surrogate costs one unit.
      {UnicodeEncodingTags::UTF16BE, {0xD8, 0x3D, 0x00, 0x41}, {{0xFFFD, 1, 2}, {'A', 0, 0}}},
      {UnicodeEncodingTags::UTF8, {0xFF, 'a', 0xC3, 0xA9}, {{0xFFFD, 1, 3}, {'a', 0, 2}, {0xE9, 0, 0}}},
      {UnicodeEncodingTags::UTF8, {0xE2, 0x82}, {{0xFFFD, 1, 1}, {0xFFFD, 1, 0}}},
      {UnicodeEncodingTags::UTF32LE, {0x41, 0, 0, 0, 0x42}, {{'A', 0, 1}, {0xFFFD, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const uint8_t* p = c.bytes.data();
    size_t count = c.bytes.size();
    for (const Step& step : c.steps) {
      uint32_t cp = 0;
      int error = 0;
      ASSERT_EQ(unicode_decode_or_replace(c.encoding, &p, &count, &cp, &error), 0);
      EXPECT_EQ(cp, step.codePoint);
      EXPECT_EQ(error, step.error);
      EXPECT_EQ(count, step.left);
    }
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>("a");
  size_t count = 1;
  uint32_t cp = 0;
  int error = 0;
  EXPECT_EQ(unicode_decode_or_replace(6, &p, &count, &cp, &error), StatusCode::InvalidParameter);
  EXPECT_EQ(unicode_decode_or_replace(0, &p, &count, &cp, &error), StatusCode::InvalidParameter);
  // Nothing left at all: code point 0, flagged.
  count = 0;
  cp = 7;
  EXPECT_EQ(unicode_decode_or_replace(UnicodeEncodingTags::UTF32BE, &p, &count, &cp, &error), 0);
  EXPECT_EQ(cp, 0u);
  EXPECT_EQ(error, 1);
  const uint8_t* none = nullptr;
  EXPECT_EQ(unicode_decode_or_replace(1, &none, &count, &cp, &error),
            StatusCode::UnexpectedFailure);
}

TEST(UnicodeValidTest, ValidLengthStopsAtFirstBadByte) {
  struct Case {
    std::string text;
    size_t valid;
  } cases[] = {
      {"", 0},
      {"plain ascii text that is longer than eight bytes", 48},
      {"0123456789abcdef\xC3\xA9tail", 22},
      {"0123456789abcdef\xC3", 16},
      {"0123456\xED\xA0\x80", 7},
      {"abc\xF0\x9F\x98\x80xyz\x80", 10},
      {"\xC0\xAF", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unicode_utf8_valid_length(reinterpret_cast<const uint8_t*>(c.text.data()),
                                        c.text.size()),
              c.valid);
  }
}

}  // namespace

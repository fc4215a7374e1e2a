#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace RulqLib::Folding {

// Code points first + k * step, k < count, fold to themselves plus delta.
struct FoldRange {
  uint32_t first;
  uint8_t count;
  uint8_t step;
  int32_t delta;
};

extern const char kUnicodeVersion[];
extern const uint16_t kDirect[2048];
extern const FoldRange kRanges[];
extern const size_t kRangeCount;

// The simple case fold of one code point; unmapped ones stay themselves.
uint32_t FoldCodePoint(uint32_t codePoint);

// A-Z lowered, then every valid UTF-8 sequence replaced by its folded code point; bytes that
// start no valid sequence are kept.
std::string Fold(std::string_view text);
std::string LowerAscii(std::string_view text);
// The same into out, whose room is reused.
void FoldInto(std::string_view text, std::string& out);
void LowerAsciiInto(std::string_view text, std::string& out);

// The folded text, and for each of its bytes the offset in text where its sequence began, plus
// one entry for the end.
void FoldWithOffsets(std::string_view text, std::string& folded, std::vector<size_t>& offsets);

// The length of the valid UTF-8 sequence at text[at] and its code point; 0 when none starts there.
size_t DecodeUtf8(std::string_view text, size_t at, uint32_t& codePoint);
void AppendUtf8(uint32_t codePoint, std::string& out);

}  // namespace RulqLib::Folding

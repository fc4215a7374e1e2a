#include "CaseFold.h"

#include <algorithm>

namespace RulqLib::Folding {

uint32_t FoldCodePoint(uint32_t codePoint) {
  if (codePoint < 2048) return kDirect[codePoint];
  const FoldRange* end = kRanges + kRangeCount;
  const FoldRange* after = std::upper_bound(
      kRanges, end, codePoint, [](uint32_t c, const FoldRange& r) { return c < r.first; });
  if (after == kRanges) return codePoint;
  const FoldRange& range = *(after - 1);
  const uint32_t offset = codePoint - range.first;
  if (offset % range.step != 0 || offset / range.step >= range.count) return codePoint;
  return static_cast<uint32_t>(static_cast<int64_t>(codePoint) + range.delta);
}

size_t DecodeUtf8(std::string_view text, size_t at, uint32_t& codePoint) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length;
  uint32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  if (codePoint < minimum || codePoint > 0x10FFFF ||
      (codePoint >= 0xD800 && codePoint <= 0xDFFF))
    return 0;
  return length;
}

void AppendUtf8(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

void LowerInPlace(char* at, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (at[i] >= 'A' && at[i] <= 'Z') at[i] = static_cast<char>(at[i] - 'A' + 'a');
}

}  // namespace

void LowerAsciiInto(std::string_view text, std::string& out) {
  out.assign(text);
  LowerInPlace(out.data(), out.size());
}

std::string LowerAscii(std::string_view text) {
  std::string out;
  LowerAsciiInto(text, out);
  return out;
}

void FoldWithOffsets(std::string_view text, std::string& folded, std::vector<size_t>& offsets) {
  folded.clear();
  offsets.clear();
  folded.reserve(text.size());
  offsets.reserve(text.size() + 1);
  for (size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    uint32_t codePoint = 0;
    const size_t length = byte < 0x80 ? 0 : DecodeUtf8(text, at, codePoint);
    if (length == 0) {
      folded += byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : text[at];
      offsets.push_back(at);
      ++at;
      continue;
    }
    const size_t before = folded.size();
    AppendUtf8(FoldCodePoint(codePoint), folded);
    const size_t written = folded.size() - before;
    for (size_t k = 0; k < written; ++k) offsets.push_back(written == length ? at + k : at);
    at += length;
  }
  offsets.push_back(text.size());
}

void FoldInto(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    size_t run = at;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    if (run > at) {
      const size_t base = out.size();
      out.append(text.data() + at, run - at);
      LowerInPlace(out.data() + base, run - at);
      at = run;
      continue;
    }
    uint32_t codePoint = 0;
    const size_t length = DecodeUtf8(text, at, codePoint);
    if (length == 0) {
      out += text[at++];
      continue;
    }
    AppendUtf8(FoldCodePoint(codePoint), out);
    at += length;
  }
}

std::string Fold(std::string_view text) {
  std::string out;
  FoldInto(text, out);
  return out;
}

}  // namespace RulqLib::Folding

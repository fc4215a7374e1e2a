#include <benchmark/benchmark.h>

#include <string>

#include "StringLib.h"
#include "Unicode.h"

namespace {

constexpr size_t kSize = 64 * 1024;

// Log-line-like ASCII with a quote or tab now and then.
std::string AsciiText() {
  std::string s;
  while (s.size() < kSize) s += "GET /index.html?user=alice&id=42 HTTP/1.1 \"agent\"\t200 ";
  s.resize(kSize);
  return s;
}

// Mostly ASCII with accented letters, CJK and emoji: file names and command lines seen in the
// field.
std::string MixedText() {
  std::string s;
  while (s.size() < kSize)
    s += "/home/jos\xc3\xa9/Documents/r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt \xf0\x9f\x98\x80 ";
  while (s.size() > kSize || (static_cast<uint8_t>(s.back()) & 0xC0) == 0x80 ||
         static_cast<uint8_t>(s.back()) >= 0xC0)
    s.pop_back();
  return s;
}

// One bad byte every 16: binary data read as text.
std::string InvalidText() {
  std::string s = AsciiText();
  for (size_t i = 7; i < s.size(); i += 16) s[i] = static_cast<char>(0xFF);
  return s;
}

void Validate(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(unicode_utf8_valid_length(
        reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Repair(benchmark::State& state, const std::string& text) {
  std::string out;
  bool replaced = false;
  bool needsEscaping = false;
  for (auto _ : state) {
    StringLib::SanitizeUtf8ForJson(text.data(), text.size(), out, replaced, needsEscaping);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Escape(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    StringLib::AppendJsonEscaped(out, text.data(), text.size(), true);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const std::string gAscii = AsciiText();
const std::string gMixed = MixedText();
const std::string gInvalid = InvalidText();

BENCHMARK_CAPTURE(Validate, ascii, gAscii);
BENCHMARK_CAPTURE(Validate, mixed, gMixed);
BENCHMARK_CAPTURE(Repair, ascii, gAscii);
BENCHMARK_CAPTURE(Repair, mixed, gMixed);
BENCHMARK_CAPTURE(Repair, invalid, gInvalid);
BENCHMARK_CAPTURE(Escape, ascii, gAscii);
BENCHMARK_CAPTURE(Escape, mixed, gMixed);
BENCHMARK_CAPTURE(Escape, invalid, gInvalid);

}  // namespace

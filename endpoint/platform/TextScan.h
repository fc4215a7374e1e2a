#pragma once

#include <charconv>
#include <string_view>

// Word and number scanning shared by the procfs, socket-table and mount readers.
namespace TextScan {

inline constexpr std::string_view kBlanks = " \t\r\n\v\f";

// One of kBlanks, tested without a search per character: the procfs readers scan whole lines.
inline bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Cuts the next blank-separated word off the front of the text; empty when none is left.
inline std::string_view NextWord(std::string_view& text) {
  size_t begin = 0;
  while (begin < text.size() && IsBlank(text[begin])) ++begin;
  size_t end = begin;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  const std::string_view word = text.substr(begin, end - begin);
  text.remove_prefix(end);
  return word;
}

inline std::string_view TrimBlanks(std::string_view text) {
  size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end - begin + 1);
}

// The whole word must be digits of the base: a sign or trailing text is refused.
template <typename T>
bool ParseWord(std::string_view word, T& value, int base = 10) {
  if (word.empty()) return false;
  T parsed = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), parsed, base);
  if (error != std::errc() || end != word.data() + word.size()) return false;
  value = parsed;
  return true;
}

template <typename T>
bool ParseNextWord(std::string_view& text, T& value, int base = 10) {
  return ParseWord(NextWord(text), value, base);
}

inline bool SkipWords(std::string_view& text, int count) {
  for (int i = 0; i < count; ++i)
    if (NextWord(text).empty()) return false;
  return true;
}

// Calls visit for every line; the last one needs no line end.
template <typename Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace TextScan

#include "ProcessStat.h"

#include <string>

#include "HostPaths.h"
#include "ProcText.h"
#include "TextScan.h"
#include "TraceStatus.h"

namespace ProcessStat {
namespace {

// TextScan's blanks, tested without a search per character: the line is scanned whole.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

class Words {
 public:
  explicit Words(std::string_view text) : text_(text) {}

  std::string_view Next() {
    size_t begin = 0;
    while (begin < text_.size() && IsBlank(text_[begin])) ++begin;
    size_t end = begin;
    while (end < text_.size() && !IsBlank(text_[end])) ++end;
    const std::string_view word = text_.substr(begin, end - begin);
    text_.remove_prefix(end);
    return word;
  }
  bool Number(uint64_t& value) { return TextScan::ParseWord(Next(), value); }
  bool Skip(int count) {
    for (int i = 0; i < count; ++i)
      if (Next().empty()) return false;
    return true;
  }

 private:
  std::string_view text_;
};

}  // namespace

StatusCode ParseLine(std::string_view line, Facts& facts) {
  line = line.substr(0, line.find('\n'));
  uint64_t pid = 0;
  if (!TextScan::ParseWord(TextScan::TrimBlanks(line.substr(0, line.find_first_of(" ("))), pid))
    NV_RETURN_TRACED(StatusCode::InvalidInput);
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open)
    NV_RETURN_TRACED(StatusCode::InvalidFile);
  // state ppid pgrp session tty_nr, six words, utime stime, four words, num_threads, one word,
  // starttime vsize rss. Skipped fields are words: tpgid, priority and nice may be negative.
  Words words(line.substr(close + 1));
  Facts read;
  uint64_t unused = 0;
  if (words.Next().empty() || !words.Number(unused) || !words.Number(read.pgrp) ||
      !words.Number(unused) || !words.Number(read.ttyNr) || !words.Skip(6) ||
      !words.Number(unused) || !words.Number(unused) || !words.Skip(4) ||
      !words.Number(unused) || !words.Skip(1) || !words.Number(read.startTime) ||
      !words.Number(unused) || !words.Number(unused))
    NV_RETURN_TRACED(StatusCode::InvalidInput);
  facts = read;
  return StatusCode::Success;
}

StatusCode Read(int32_t pid, Facts& facts) {
  const std::string path = HostPaths::Get("/proc/" + std::to_string(pid) + "/stat");
  ProcText text;
  if (!text.Read(path.c_str()) || text.Text().empty()) NV_RETURN_TRACED(StatusCode::InvalidFile);
  return ParseLine(text.Text(), facts);
}

}  // namespace ProcessStat

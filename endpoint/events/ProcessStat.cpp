#include "ProcessStat.h"

#include <string>

#include "HostPaths.h"
#include "ProcText.h"
#include "TextScan.h"
#include "TraceStatus.h"

namespace ProcessStat {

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
  std::string_view rest = line.substr(close + 1);
  Facts read;
  uint64_t unused = 0;
  using TextScan::NextWord;
  using TextScan::ParseNextWord;
  using TextScan::SkipWords;
  if (NextWord(rest).empty() || !ParseNextWord(rest, unused) || !ParseNextWord(rest, read.pgrp) ||
      !ParseNextWord(rest, unused) || !ParseNextWord(rest, read.ttyNr) || !SkipWords(rest, 6) ||
      !ParseNextWord(rest, unused) || !ParseNextWord(rest, unused) || !SkipWords(rest, 4) ||
      !ParseNextWord(rest, unused) || !SkipWords(rest, 1) || !ParseNextWord(rest, read.startTime) ||
      !ParseNextWord(rest, unused) || !ParseNextWord(rest, unused))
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

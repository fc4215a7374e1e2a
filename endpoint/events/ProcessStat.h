#pragma once

#include <cstdint>
#include <string_view>

#include "StatusCode.h"

// The few /proc/<pid>/stat fields process enrichment needs, read with one open and read and no
// stream: the enrichment thread reads this file for nearly every fork and exec.
namespace ProcessStat {

struct Facts {
  uint64_t pgrp = 0;
  uint64_t ttyNr = 0;
  uint64_t startTime = 0;  // clock ticks since boot
};

// A stat line is taken as ProcFile::ParseStat takes it: the comm is what lies between the first
// "(" and the last ")", and every field up to rss must be there. InvalidInput otherwise.
StatusCode ParseLine(std::string_view line, Facts& facts);
// The stat file of the pid under the host root; InvalidFile when it cannot be read.
StatusCode Read(int32_t pid, Facts& facts);

}  // namespace ProcessStat

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Error.h"

namespace symbols::testsupport {

// One address range of a function or an inlined call, as a ranges symbol file holds it.
struct ConvertedRange {
  uint64_t start = 0;
  uint64_t length = 0;
  std::string function;
  std::string file;
  std::string callFile;
  uint32_t callLine = 0;
  uint32_t depth = 0;
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> lines;
};

// The functions and inlined calls of an executable's DWARF, with their line tables.
Result<std::vector<ConvertedRange>> ReadDwarfRanges(const std::string& path);

// A plain (uncompressed) ranges symbol file, names through a string table.
std::string WriteRangesSymbfile(const std::vector<ConvertedRange>& ranges);

}  // namespace symbols::testsupport

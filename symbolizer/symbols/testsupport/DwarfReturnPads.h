#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Error.h"

namespace symbols::testsupport {

// The frames at one return address: outermost function first, as a stack-frame document lists them.
struct ConvertedReturnPad {
  uint64_t address = 0;
  std::vector<std::string> functions, files;
  std::vector<uint32_t> lines;
};

// One pad per call that returns (the call sites of an executable's DWARF), at the return address,
// with the inlined calls that the call instruction sits in.
Result<std::vector<ConvertedReturnPad>> ReadDwarfReturnPads(const std::string& path);

// A plain (uncompressed) return-pads symbol file, names through a string table.
std::string WriteReturnPadsSymbfile(const std::vector<ConvertedReturnPad>& pads);

}  // namespace symbols::testsupport

// Writes the ranges file of an executable with DWARF, zstd-compressed, ready for the upload API:
//   symbfile-ranges EXECUTABLE OUT
#include <cstdio>
#include <fstream>

#include "DwarfConverter.h"
#include "SymbfileWriter.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s EXECUTABLE OUT\n", argv[0]);
    return 2;
  }
  auto ranges = symbols::testsupport::ReadDwarfRanges(argv[1]);
  if (!ranges.ok()) {
    std::fprintf(stderr, "%s\n", ranges.error().Message().c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << symbols::testsupport::ZstdCompress(symbols::testsupport::WriteRangesSymbfile(ranges.value()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("%zu ranges\n", ranges.value().size());
  return 0;
}

// Writes the return-pads file of an executable with DWARF (call sites included, as an optimised
// build has them), zstd-compressed, ready for the upload API:
//   symbfile-returnpads EXECUTABLE OUT
#include <cstdio>
#include <fstream>

#include "DwarfReturnPads.h"
#include "SymbfileWriter.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s EXECUTABLE OUT\n", argv[0]);
    return 2;
  }
  auto pads = symbols::testsupport::ReadDwarfReturnPads(argv[1]);
  if (!pads.ok()) {
    std::fprintf(stderr, "%s\n", pads.error().Message().c_str());
    return 1;
  }
  if (pads.value().empty()) {
    std::fprintf(stderr, "%s has no call sites in its DWARF (build it optimised with -g)\n", argv[1]);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << symbols::testsupport::ZstdCompress(symbols::testsupport::WriteReturnPadsSymbfile(pads.value()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("%zu return pads\n", pads.value().size());
  return 0;
}

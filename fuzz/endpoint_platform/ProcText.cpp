#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "PlatformNetwork.h"
#include "ProcFile.h"

// Kernel text as the procfs readers see it: memory maps, socket tables, environment blocks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream stream(text);
  std::vector<ProcFile::MemoryRegion> regions;
  ProcFile::ParseSmaps(stream, regions);
  std::vector<NetworkConnection> rows;
  PlatformNetwork::ReadConnectionTable(rows, true, text);
  PlatformNetwork::ReadConnectionTable6(rows, false, text);
  std::vector<std::string> entries;
  ProcFile::ParseEnviron(data, size, {"PATH", "A"}, entries);
  return 0;
}

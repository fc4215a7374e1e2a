#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Symbfile.h"

// Any bytes as a compressed symbol file: the decompressor and reader end with an error or cleanly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  symbols::MemoryStream in(std::string_view(reinterpret_cast<const char*>(data), size));
  symbols::symbfile::ReaderOptions options;
  options.maxRecordLength = 1 << 20;
  auto reader = symbols::symbfile::Reader::NewStream(in, options);
  if (!reader.ok()) return 0;
  for (int i = 0; i < 100000; ++i) {
    auto m = (*reader)->Next();
    if (!m.ok() || m->End()) break;
  }
  (void)(*reader)->Close();
  return 0;
}

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Symbfile.h"

// Any bytes: records come out or a clean error ends the read; names stay within their tables.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  symbols::MemoryStream in(std::string_view(reinterpret_cast<const char*>(data), size));
  symbols::symbfile::ReaderOptions options;
  options.maxRecordLength = 1 << 20;
  auto reader = symbols::symbfile::Reader::NewReader(in, options);
  if (!reader.ok()) return 0;
  std::vector<std::string_view> names;
  for (int i = 0; i < 100000; ++i) {
    auto m = (*reader)->Next();
    if (!m.ok() || m->End()) break;
    if (m->range) {
      size_t total = m->range->FunctionName().size() + m->range->FileName().size() + m->range->CallFileName().size();
      if (total > size) __builtin_trap();
    } else {
      names.clear();
      m->pad->FunctionNames(names);
      m->pad->FileNames(names);
    }
  }
  return 0;
}

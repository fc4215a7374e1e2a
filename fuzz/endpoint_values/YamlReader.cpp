#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Buffer.h"
#include "Value.h"
#include "YamlLib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Buffer yaml(std::string_view(reinterpret_cast<const char*>(data), size));
  Value::Map map;
  YamlLib::ParseYaml(yaml, map);
  Buffer out;
  YamlLib::JsonToYaml(yaml, out);
  return 0;
}

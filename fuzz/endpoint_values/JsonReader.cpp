#include <cstddef>
#include <cstdint>
#include <string>

#include "Value.h"

// Whatever the reader accepts must write back as text that it accepts again, to the same map.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (bool view : {true, false}) {
    Value::Map map;
    if (map.ParseJson(text, view) != 0) continue;
    std::string json = map.ToJson();
    Value::Map again;
    if (again.ParseJson(json) != 0) __builtin_trap();
    if (again.Compare(map) != 0 || again.ToJson() != json) __builtin_trap();
  }
  return 0;
}

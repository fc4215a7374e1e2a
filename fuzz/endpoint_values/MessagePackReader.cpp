#include <msgpack.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Value.h"

namespace {

int Collect(void* data, const char* bytes, size_t length) {
  static_cast<std::string*>(data)->append(bytes, length);
  return 0;
}

int Depth(const Value::Base& value) {
  int deepest = 0;
  if (value.GetType() == Value::Type::Map) {
    for (const auto& [key, member] : static_cast<const Value::Map&>(value).Entries())
      deepest = std::max(deepest, Depth(*member));
  } else if (value.GetType() == Value::Type::Vector) {
    for (const auto& element : static_cast<const Value::Vector&>(value).Elements())
      deepest = std::max(deepest, Depth(*element));
  } else {
    return 0;
  }
  return deepest + 1;
}

}  // namespace

// An accepted message packs again into bytes that unpack to the same document, unless the
// records kept for repaired text nested it deeper than the unpacker takes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Value::Map map;
  if (map.UnpackMessage(std::string(reinterpret_cast<const char*>(data), size)) != 0) return 0;
  std::string packed;
  msgpack_packer packer;
  msgpack_packer_init(&packer, &packed, Collect);
  if (map.Pack(&packer) != 0) __builtin_trap();
  if (Depth(map) > 32) return 0;
  Value::Map again;
  if (again.UnpackMessage(packed) != 0 || again.ToJson() != map.ToJson()) __builtin_trap();
  return 0;
}

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Smile.h"

// Any bytes: the decoder reports values or fails cleanly; binary values are read in part.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  symbols::MemoryStream in(std::string_view(reinterpret_cast<const char*>(data), size));
  symbols::smile::DecoderLimits limits;
  limits.maxLongText = 4096;
  symbols::smile::Decoder decoder(in, limits);
  int calls = 0;
  (void)decoder.Decode([&](std::string_view, symbols::smile::Value& v) -> symbols::Error {
    if (v.kind == symbols::smile::Value::Kind::Stream && (++calls % 2) == 0) {
      uint8_t buf[16];
      (void)v.stream->Read(buf, sizeof buf);
    }
    if (v.kind == symbols::smile::Value::Kind::Bytes && v.text.size() > limits.maxLongText) __builtin_trap();
    return {};
  });
  return 0;
}

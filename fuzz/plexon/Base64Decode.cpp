#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plexon_impl.h"

// Decoding never writes past the buffer, counts what it writes, and whatever decodes encodes
// back to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();
  int counted = b64_decode(text.c_str(), nullptr, 0);
  unsigned char out[256];
  int n = b64_decode(text.c_str(), out, sizeof(out));
  if (counted >= 0 && counted <= static_cast<int>(sizeof(out)) && n != counted)
    abort();
  if (n > 0) {
    char enc[512];
    unsigned char back[256];
    if (b64_encode(out, static_cast<size_t>(n), enc, sizeof(enc)) < 0)
      abort();
    if (b64_decode(enc, back, sizeof(back)) != n || memcmp(out, back, static_cast<size_t>(n)) != 0)
      abort();
  }
  return 0;
}

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "plexon_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (f == nullptr)
    return 0;
  plexon_sysinfo si{};
  sysinfo_parse_os_release(f, &si.os);
  fclose(f);
  plexon_sysinfo_free(&si);
  return 0;
}

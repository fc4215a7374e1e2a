#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "plexon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (f == nullptr)
    return 0;
  plexon_ruleset rs;
  char err[256];
  if (plexon_ruleset_parse(&rs, f, err, sizeof(err)) == 0) {
    plexon_event ev{};
    plexon_ruleset_eval(&rs, &ev);
    plexon_ruleset_free(&rs);
  }
  fclose(f);
  return 0;
}

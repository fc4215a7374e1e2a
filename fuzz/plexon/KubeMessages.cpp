#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "plexon_impl.h"

// The pipe's byte stream, fed in two pieces so that messages split over reads are covered.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  plexon_queue q;
  plexon_queue_init_null(&q);
  plexon_kube *k = static_cast<plexon_kube *>(calloc(1, sizeof(*k)));
  k->fd = -1;
  k->buf = static_cast<char *>(malloc(PLEXON_KUBE_BUFFER));
  k->capacity = PLEXON_KUBE_BUFFER;
  q.pkube = k;
  size_t half = size / 2;
  kube_feed(&q, data, half);
  kube_feed(&q, data + half, size - half);
  kube_free(&q);
  return 0;
}

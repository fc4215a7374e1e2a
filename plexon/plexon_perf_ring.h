/* The two positions of a perf ring's control page, shared by every reader of perf rings. */
#ifndef PLEXON_PERF_RING_H
#define PLEXON_PERF_RING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* data_head with acquire order: the record bytes below it may be read after this load. */
uint64_t plexon_perf_ring_head(const void *control);
uint64_t plexon_perf_ring_tail(const void *control);
/* data_tail with release order: the bytes below it are no longer read. */
void plexon_perf_ring_set_tail(void *control, uint64_t tail);

#ifdef __cplusplus
}
#endif

#endif

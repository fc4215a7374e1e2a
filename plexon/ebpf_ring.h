/* The reader of the probes' BPF ring buffer: records are handed out in place, one at a time,
 * and the consumer position moves past a record only when it is released. */
#ifndef PLEXON_EBPF_RING_H
#define PLEXON_EBPF_RING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ebpf_ring {
	int fd;
	size_t page;
	size_t size;
	unsigned long *consumer;
	unsigned long *producer;
	const unsigned char *data;
	/* The record handed out last and not yet released. */
	unsigned long held;
	int corrupt;
	/* A record that runs past the end of the data area is joined here. */
	unsigned char *wrap;
	size_t wrap_size;
};

/* Maps the ring of map FD whose data area is SIZE bytes (a power of two, a multiple of the
 * page size); -1 with errno on failure. */
int ebpf_ring_open(struct ebpf_ring *r, int fd, size_t size);
void ebpf_ring_close(struct ebpf_ring *r);
/* The next record's body and its length, valid until the next call or the release; null when
 * none is ready, or when the ring is corrupt (then *CORRUPT is 1 the first time). */
const void *ebpf_ring_next(struct ebpf_ring *r, uint32_t *len, int *corrupt);
void ebpf_ring_release(struct ebpf_ring *r);
/* Nonzero when the writers reserved more than has been read, the records still being written
 * included. */
int ebpf_ring_pending(const struct ebpf_ring *r);

#ifdef __cplusplus
}
#endif

#endif

#include "ebpf_ring.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define RING_BUSY (1u << 31)
#define RING_DISCARD (1u << 30)
#define RING_HDR 8u

/* The data area is mapped once, not twice in a row as the kernel allows: the double mapping
 * would count the ring's pages twice in the agent's resident memory, and only a record that
 * runs past the end, one per lap at most, needs the copy that joins it. */
int ebpf_ring_open(struct ebpf_ring *r, int fd, size_t size)
{
	void *cons, *prod;

	memset(r, 0, sizeof(*r));
	r->fd = fd;
	r->page = (size_t)sysconf(_SC_PAGESIZE);
	r->size = size;
	cons = mmap(NULL, r->page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (cons == MAP_FAILED)
		return -1;
	prod = mmap(NULL, r->page + size, PROT_READ, MAP_SHARED, fd, (off_t)r->page);
	if (prod == MAP_FAILED) {
		int saved = errno;

		munmap(cons, r->page);
		errno = saved;
		return -1;
	}
	r->consumer = cons;
	r->producer = prod;
	r->data = (const unsigned char *)prod + r->page;
	return 0;
}

void ebpf_ring_close(struct ebpf_ring *r)
{
	if (r->consumer != NULL)
		munmap(r->consumer, r->page);
	if (r->producer != NULL)
		munmap(r->producer, r->page + r->size);
	free(r->wrap);
	r->consumer = NULL;
	r->producer = NULL;
	r->wrap = NULL;
	r->wrap_size = 0;
}

void ebpf_ring_release(struct ebpf_ring *r)
{
	if (r->held == 0)
		return;
	atomic_store_explicit((_Atomic unsigned long *)r->consumer, *r->consumer + r->held,
			      memory_order_release);
	r->held = 0;
}

int ebpf_ring_pending(const struct ebpf_ring *r)
{
	if (r->producer == NULL)
		return 0;
	return atomic_load_explicit((_Atomic unsigned long *)r->producer, memory_order_seq_cst) >
	       *r->consumer + r->held;
}

/* BODY (N bytes, starting OFF bytes into the data area) made contiguous; null when no room. */
static const void *ring_join(struct ebpf_ring *r, size_t off, uint32_t n)
{
	size_t first = r->size - off;

	if (n > r->wrap_size) {
		unsigned char *grown = realloc(r->wrap, n);

		if (grown == NULL)
			return NULL;
		r->wrap = grown;
		r->wrap_size = n;
	}
	memcpy(r->wrap, r->data + off, first);
	memcpy(r->wrap + first, r->data, n - first);
	return r->wrap;
}

const void *ebpf_ring_next(struct ebpf_ring *r, uint32_t *len, int *corrupt)
{
	*corrupt = 0;
	ebpf_ring_release(r);
	if (r->corrupt)
		return NULL;
	for (;;) {
		unsigned long cons = *r->consumer;
		unsigned long prod = atomic_load_explicit((_Atomic unsigned long *)r->producer,
							  memory_order_acquire);
		size_t off;
		const void *body;
		uint32_t word, n;

		if (cons >= prod)
			return NULL;
		/* Headers are 8-byte aligned and the area's size a multiple of 8: a header never
		 * runs past the end. */
		off = cons & (r->size - 1);
		word = atomic_load_explicit((_Atomic uint32_t *)(void *)(r->data + off),
					    memory_order_acquire);
		if (word & RING_BUSY)
			return NULL;
		n = word & ~(RING_BUSY | RING_DISCARD);
		if (n > r->size - RING_HDR) {
			r->corrupt = 1;
			*corrupt = 1;
			return NULL;
		}
		r->held = (n + RING_HDR + 7) & ~7ul;
		if (word & RING_DISCARD) {
			ebpf_ring_release(r);
			continue;
		}
		off = (off + RING_HDR) & (r->size - 1);
		body = r->data + off;
		if (off + n > r->size) {
			body = ring_join(r, off, n);
			if (body == NULL) {
				/* Left unreleased: the next call tries it again. */
				r->held = 0;
				return NULL;
			}
		}
		*len = n;
		return body;
	}
}

/* Records of a perf ring, read in place unless they wrap around the end of the data pages. */
#include "be_kprobe.h"
#include "plexon_perf_ring.h"

#include <linux/perf_event.h>
#include <stdatomic.h>
#include <string.h>

uint64_t plexon_perf_ring_head(const void *control)
{
	const struct perf_event_mmap_page *ctl = control;

	return atomic_load_explicit((_Atomic const uint64_t *)&ctl->data_head, memory_order_acquire);
}

uint64_t plexon_perf_ring_tail(const void *control)
{
	const struct perf_event_mmap_page *ctl = control;

	return atomic_load_explicit((_Atomic const uint64_t *)&ctl->data_tail, memory_order_relaxed);
}

void plexon_perf_ring_set_tail(void *control, uint64_t tail)
{
	struct perf_event_mmap_page *ctl = control;

	atomic_store_explicit((_Atomic uint64_t *)&ctl->data_tail, tail, memory_order_release);
}

const void *perf_ring_next(struct perf_ring *r, unsigned char *wrap, int *corrupt)
{
	struct perf_event_header hdr;
	uint64_t head, avail, at;

	*corrupt = 0;
	if (r->corrupt)
		return NULL;
	head = plexon_perf_ring_head(r->base);
	avail = head - r->pos;
	if (avail < sizeof(hdr))
		return NULL;
	at = r->pos & r->mask;
	if (at + sizeof(hdr) <= r->data_size) {
		memcpy(&hdr, r->data + at, sizeof(hdr));
	} else {
		size_t first = (size_t)(r->data_size - at);

		memcpy(&hdr, r->data + at, first);
		memcpy((unsigned char *)&hdr + first, r->data, sizeof(hdr) - first);
	}
	if (hdr.size < sizeof(hdr) || hdr.size > avail) {
		pwarnx("perf record is corrupt: %d bytes", hdr.size);
		r->corrupt = 1;
		*corrupt = 1;
		return NULL;
	}
	const void *rec;

	if (at + hdr.size <= r->data_size) {
		rec = r->data + at;
	} else {
		size_t first = (size_t)(r->data_size - at);

		memcpy(wrap, r->data + at, first);
		memcpy(wrap + first, r->data, hdr.size - first);
		rec = wrap;
	}
	r->pos += hdr.size;
	return rec;
}

void perf_ring_publish(struct perf_ring *r)
{
	plexon_perf_ring_set_tail(r->base, r->pos);
}

/* Inside of the ebpf back end, for its tests and benchmarks. */
#ifndef PLEXON_BE_EBPF_H
#define PLEXON_BE_EBPF_H

#include "ebpf_event_proto.h"
#include "plexon_impl.h"

#ifdef __cplusplus
extern "C" {
#endif

struct btf;

/* The program sets, in the order the open tries them. */
#define EBPF_SET_FENTRY 0
#define EBPF_SET_KPROBE 1
#define EBPF_SET_TRACEPOINT 2

/* One open attempt with one program set; 0, or -1 with errno and nothing left behind. */
int bpf_queue_open1(struct plexon_queue *q, int set);
/* The set an open queue runs on, -1 when it has no ebpf back end. */
int ebpf_backend_set(const struct plexon_queue *q);
/* Records the programs wrote into the ring and those the full ring refused, summed over the
 * CPUs; either pointer may be NULL. */
int ebpf_backend_counts(struct plexon_queue *q, uint64_t *sent, uint64_t *lost);
/* 1 when PID is a key of the kernel's trusted-pid map. */
int ebpf_backend_is_trusted(struct plexon_queue *q, uint32_t pid);
/* The ring-buffer callback: one record into a raw event (or the bypass record); always 0. */
int ebpf_events_to_raw(void *ctx, void *record, size_t size);
uint32_t ebpf_ringbuf_size(int ncpus);
/* The longest a full queue of HOLD_MS milliseconds leaves its reader unwoken. */
uint64_t ebpf_ring_wakeup_interval_ns(uint32_t hold_ms);
/* The first cgroup2 mount of /proc/mounts, opened; -1 with errno (ENOENT: none). */
int cgroup2_open_fd(void);
/* How many programs that SET names are not in the probe object; the first one's name in FIRST. */
int ebpf_programs_missing(int set, char *first, size_t size);
/* 1 when the kernel has the attach point of a program of SECTION. */
int ebpf_attach_point_exists(const struct btf *btf, const char *section);

#ifdef __cplusplus
}
#endif

#endif

/* Inside of the kprobe back end, for its tests and benchmarks. */
#ifndef PLEXON_BE_KPROBE_H
#define PLEXON_BE_KPROBE_H

#include "plexon_btf.h"
#include "plexon_impl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KPROBE_SAMPLE_EXEC 1
#define KPROBE_SAMPLE_NEW_TASK 2
#define KPROBE_SAMPLE_EXIT 3
#define KPROBE_SAMPLE_EXEC_ARGS 4

#define KPROBE_TYPE_U64 0
#define KPROBE_TYPE_U32 1
#define KPROBE_TYPE_S32 2
#define KPROBE_TYPE_STRING 3

/* The task arguments, in the order they appear in the definition line and the sample. */
enum kprobe_arg {
	KA_CAP_INHERITABLE,
	KA_CAP_PERMITTED,
	KA_CAP_EFFECTIVE,
	KA_CAP_BSET,
	KA_CAP_AMBIENT,
	KA_START_BOOTTIME,
	KA_TTY_ADDR,
	KA_ROOT_K,
	KA_MNT_ROOT_K,
	KA_MNT_MOUNTPOINT_K,
	KA_PWD_K0,
	KA_ROOT_S = KA_PWD_K0 + 7,
	KA_MNT_ROOT_S,
	KA_MNT_MOUNTPOINT_S,
	KA_PWD_S0,
	KA_COMM = KA_PWD_S0 + 7,
	KA_UID,
	KA_GID,
	KA_SUID,
	KA_SGID,
	KA_EUID,
	KA_EGID,
	KA_PGID,
	KA_SID,
	KA_PID,
	KA_TID,
	KA_PPID,
	KA_EXIT_CODE,
	KA_TTY_MAJOR,
	KA_TTY_MINOR_START,
	KA_TTY_MINOR_INDEX,
	KA_UTS_INONUM,
	KA_IPC_INONUM,
	KA_MNT_INONUM,
	KA_NET_INONUM,
	KA_TASK_COUNT,
	KA_ARGC = KA_TASK_COUNT,
	KA_STACK0,
	KA_ALL_COUNT = KA_STACK0 + 55,
};

#define KPROBE_STACK_WORDS 55
#define KPROBE_ARGS_BYTES (8 * KPROBE_STACK_WORDS)

struct kprobe_arg_def {
	const char *name;
	int type;
	const char *expression;
};

struct kprobe_def {
	const char *symbol;
	uint32_t sample_kind;
	uint32_t is_return;
	size_t n_args;
};

#define KPROBE_COUNT 3
extern const struct kprobe_def kprobe_defs[KPROBE_COUNT];

/* Argument I of the table, with the pgid and sid expressions chosen for the table T. */
void kprobe_arg_get(const struct plexon_btf *t, size_t i, struct kprobe_arg_def *out);
/* Byte offset of argument I inside a kprobe sample's own fields (behind the probe address). */
size_t kprobe_arg_offset(size_t i);
size_t kprobe_arg_size(size_t i);

/* The tracefs folders tried in order; null restores /sys/kernel/debug/tracing and
 * /sys/kernel/tracing. */
void kprobe_set_tracefs_root(const char *root);
int open_tracing(const char *name, int flags);

/* Value of an expression: a number, a dotted name, or "(a op b)" with an optional ".name". */
int kprobe_exp(const struct plexon_btf *t, const char *text, long *value);
/* The fetch text of one argument ("name=+8(+16(%di)):u64"). */
int kprobe_make_arg(const struct plexon_btf *t, const char *reg, const struct kprobe_arg_def *a,
		    char *buf, size_t size);
/* The whole definition line of a kprobe named NAME. */
int kprobe_definition(const struct plexon_btf *t, const struct kprobe_def *d, const char *name,
		      char *buf, size_t size);
void kprobe_event_name(const struct kprobe_def *d, uint64_t queue_id, char *buf, size_t size);
int kprobe_install(const struct plexon_btf *t, const struct kprobe_def *d, uint64_t queue_id);
int kprobe_uninstall(const struct kprobe_def *d, uint64_t queue_id);
int kprobe_install_all(const struct plexon_btf *t, uint64_t queue_id);
void kprobe_uninstall_all(uint64_t queue_id);

/* The offset of an event's first own field from its format text; -1 when none. */
long format_data_offset(const char *format);

/* ---- per-CPU rings ---- */

#define PERF_RING_PAGES 16
#define PERF_WRAP_BUFFER 65536

struct perf_ring {
	int fd;
	int cpu;
	void *base; /* control page, then the data pages */
	size_t map_size;
	unsigned char *data;
	uint64_t data_size;
	uint64_t mask;
	uint64_t pos;
	int corrupt;
};

/* The next record of R at its read position, copied into WRAP when it wraps; null when none is
 * ready or the ring is corrupt (*CORRUPT set when it became so now). The record stays valid
 * until perf_ring_publish hands its bytes back to the kernel. */
const void *perf_ring_next(struct perf_ring *r, unsigned char *wrap, int *corrupt);
void perf_ring_publish(struct perf_ring *r);

struct kprobe_slot {
	uint32_t id;
	uint32_t kind;
	uint64_t offset;
};

#define KPROBE_SLOTS 8

struct kprobe_backend {
	struct perf_ring *leaders;
	size_t n_leaders;
	int *kprobe_fds;
	size_t n_kprobe_fds;
	uint64_t queue_id;
	int installed;
	struct plexon_btf *btf;
	unsigned char *wrap;
	int64_t clock_offset;
	uint64_t clock_measured;
	struct kprobe_slot slots[KPROBE_SLOTS];
};

int kprobe_slot_add(struct kprobe_backend *b, uint32_t id, uint32_t kind, uint64_t offset);
/* One perf record into a raw event or a statistic; 1 when a raw event was submitted. */
int kprobe_record_to_raw(struct plexon_queue *q, struct kprobe_backend *b, const void *rec);
/* The cwd from the seven name and dentry pairs of a task sample, or null. */
char *kprobe_cwd(const char *const names[7], const uint64_t keys[7], uint64_t root_k,
		 uint64_t mnt_root_k, const char *mnt_mountpoint_s);

/* Opens the group leaders on sched_process_exec without any kprobe, as the full open does. */
int kprobe_queue_open_leaders(struct plexon_queue *q);
uint64_t kprobe_next_queue_id(void);

#ifdef __cplusplus
}
#endif

#endif

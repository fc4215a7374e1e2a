/* Perf records of the kprobe back end into raw events. */
#define _GNU_SOURCE
#include "be_kprobe.h"

#include <errno.h>
#include <stddef.h>
#include <linux/perf_event.h>
#include <stdlib.h>
#include <string.h>

/* A sample of type TID, TIME, CPU and RAW. */
struct sample_head {
	struct perf_event_header hdr;
	uint32_t pid;
	uint32_t tid;
	uint64_t time;
	uint32_t cpu;
	uint32_t res;
	uint32_t raw_size;
};

/* The raw data follows its size word directly, before the head's own alignment padding. */
#define SAMPLE_RAW_AT (offsetof(struct sample_head, raw_size) + 4)

struct sample {
	const struct sample_head *head;
	const unsigned char *raw;
	uint32_t raw_size;
	uint64_t base; /* where the event's own fields start */
};

static int sample_read(const struct sample *s, size_t arg, void *v, size_t size)
{
	uint64_t at = s->base + kprobe_arg_offset(arg);

	if (at + size > s->raw_size)
		return -1;
	memcpy(v, s->raw + at, size);
	return 0;
}

static int sample_u64(const struct sample *s, size_t arg, uint64_t *v)
{
	return sample_read(s, arg, v, sizeof(*v));
}

static int sample_u32(const struct sample *s, size_t arg, uint32_t *v)
{
	return sample_read(s, arg, v, sizeof(*v));
}

/* A text field given by its offset-and-length word at AT; the empty text when it lies outside
 * the raw data. */
static const char *loc_string(const struct sample *s, uint64_t at, char *buf, size_t size)
{
	uint32_t loc, off, len;

	buf[0] = '\0';
	if (at + 4 > s->raw_size)
		return buf;
	memcpy(&loc, s->raw + at, 4);
	off = loc & 0xffff;
	len = loc >> 16;
	if ((uint64_t)off + len > s->raw_size)
		return buf;
	if (len >= size)
		len = (uint32_t)size - 1;
	memcpy(buf, s->raw + off, len);
	buf[len] = '\0';
	return buf;
}

char *kprobe_cwd(const char *const names[7], const uint64_t keys[7], uint64_t root_k,
		 uint64_t mnt_root_k, const char *mnt_mountpoint_s)
{
	char path[4096], next[4096];
	size_t len = 0;

	path[0] = '\0';
	for (int i = 0; i < 7; i++) {
		const char *name = names[i];
		int last = 0, w;

		if (keys[i] == root_k)
			break;
		if (keys[i] == mnt_root_k) {
			name = mnt_mountpoint_s;
			last = 1;
		}
		w = snprintf(next, sizeof(next), "/%s%s", name, path);
		if (w < 0 || (size_t)w >= sizeof(next)) {
			pwarnx("can't build path");
			errno = ENAMETOOLONG;
			return NULL;
		}
		memcpy(path, next, (size_t)w + 1);
		len = (size_t)w;
		if (last)
			break;
	}
	if (len == 0)
		return strdup("/");
	return strdup(path);
}

static int task_from_sample(struct raw_task *t, const struct sample *s, int exit)
{
	static const size_t caps[5] = {KA_CAP_INHERITABLE, KA_CAP_PERMITTED, KA_CAP_EFFECTIVE,
				       KA_CAP_BSET, KA_CAP_AMBIENT};
	uint64_t *cap_out[5] = {&t->cap_inheritable, &t->cap_permitted, &t->cap_effective,
				&t->cap_bset, &t->cap_ambient};
	static const size_t ids[9] = {KA_UID, KA_GID, KA_SUID, KA_SGID, KA_EUID,
				      KA_EGID, KA_PGID, KA_SID, KA_PPID};
	uint32_t *id_out[9] = {&t->uid, &t->gid, &t->suid, &t->sgid, &t->euid,
			       &t->egid, &t->pgid, &t->sid, &t->ppid};
	uint64_t tty_addr;
	char comm[16];

	for (int i = 0; i < 5; i++)
		if (sample_u64(s, caps[i], cap_out[i]) != 0)
			return -1;
	for (int i = 0; i < 9; i++)
		if (sample_u32(s, ids[i], id_out[i]) != 0)
			return -1;
	if (sample_u64(s, KA_START_BOOTTIME, &t->start_boottime) != 0 ||
	    sample_u64(s, KA_TTY_ADDR, &tty_addr) != 0 ||
	    sample_u32(s, KA_UTS_INONUM, &t->uts_inonum) != 0 ||
	    sample_u32(s, KA_IPC_INONUM, &t->ipc_inonum) != 0 ||
	    sample_u32(s, KA_MNT_INONUM, &t->mnt_inonum) != 0 ||
	    sample_u32(s, KA_NET_INONUM, &t->net_inonum) != 0)
		return -1;
	if (tty_addr != 0) {
		uint32_t major, start, index;

		if (sample_u32(s, KA_TTY_MAJOR, &major) != 0 ||
		    sample_u32(s, KA_TTY_MINOR_START, &start) != 0 ||
		    sample_u32(s, KA_TTY_MINOR_INDEX, &index) != 0)
			return -1;
		t->tty_major = major;
		t->tty_minor = start + index;
	}
	loc_string(s, s->base + kprobe_arg_offset(KA_COMM), comm, sizeof(comm));
	memcpy(t->comm, comm, sizeof(t->comm));
	if (exit) {
		int32_t code;

		if (sample_u32(s, KA_EXIT_CODE, (uint32_t *)&code) != 0)
			return -1;
		t->exit_code = (code >> 8) & 0xff;
		return 0;
	}
	t->exit_code = -1;
	t->exit_time = 0;

	char names[7][256], mnt_mp[256];
	const char *name_ptrs[7];
	uint64_t keys[7], root_k, mnt_root_k;

	for (int i = 0; i < 7; i++) {
		if (sample_u64(s, KA_PWD_K0 + (size_t)i, &keys[i]) != 0)
			return -1;
		name_ptrs[i] = loc_string(s, s->base + kprobe_arg_offset(KA_PWD_S0 + (size_t)i),
					  names[i], sizeof(names[i]));
	}
	if (sample_u64(s, KA_ROOT_K, &root_k) != 0 || sample_u64(s, KA_MNT_ROOT_K, &mnt_root_k) != 0)
		return -1;
	loc_string(s, s->base + kprobe_arg_offset(KA_MNT_MOUNTPOINT_S), mnt_mp, sizeof(mnt_mp));
	t->cwd = kprobe_cwd(name_ptrs, keys, root_k, mnt_root_k, mnt_mp);
	return t->cwd != NULL ? 0 : -1;
}

static const struct kprobe_slot *slot_of(const struct kprobe_backend *b, uint32_t id)
{
	for (int i = 0; i < KPROBE_SLOTS; i++)
		if (b->slots[i].id == id && id != 0)
			return &b->slots[i];
	return NULL;
}

int kprobe_slot_add(struct kprobe_backend *b, uint32_t id, uint32_t kind, uint64_t offset)
{
	if (slot_of(b, id) != NULL) {
		pwarnx("id already allocated");
		errno = EEXIST;
		return -1;
	}
	for (int i = 0; i < KPROBE_SLOTS; i++) {
		if (b->slots[i].id == 0) {
			b->slots[i].id = id;
			b->slots[i].kind = kind;
			b->slots[i].offset = offset;
			return 0;
		}
	}
	pwarnx("no more free sample attr slots");
	errno = ENOSPC;
	return -1;
}

static struct raw_event *exec_args(const struct sample *s)
{
	struct raw_event *raw = raw_event_alloc(RAW_EXEC_CONNECTOR);
	uint64_t argc, at = s->base + kprobe_arg_offset(KA_STACK0);
	size_t n = 0, strings = 0;
	const unsigned char *area;
	char *copy;

	if (raw == NULL)
		return NULL;
	if (sample_u64(s, KA_ARGC, &argc) != 0 || at + KPROBE_ARGS_BYTES > s->raw_size) {
		raw_event_free(raw);
		errno = EINVAL;
		return NULL;
	}
	area = s->raw + at;
	while (n < KPROBE_ARGS_BYTES && strings < argc) {
		if (area[n++] == '\0')
			strings++;
	}
	copy = malloc(n + 1);
	if (copy == NULL) {
		raw_event_free(raw);
		return NULL;
	}
	memcpy(copy, area, n);
	copy[n] = '\0';
	raw->u.exec_connector.args = copy;
	raw->u.exec_connector.args_len = (n > 0 && copy[n - 1] == '\0') ? n : n + 1;
	return raw;
}

static struct raw_event *sample_to_raw(struct plexon_queue *q, struct kprobe_backend *b,
				       const struct sample *s, int *pid_set)
{
	const struct kprobe_slot *slot;
	struct raw_event *raw = NULL;
	uint16_t id;

	*pid_set = 0;
	if (s->raw_size < 2)
		return NULL;
	memcpy(&id, s->raw, 2);
	slot = slot_of(b, id);
	if (slot == NULL) {
		pwarnx("unknown or invalid sample id=%d", id);
		return NULL;
	}
	struct sample sl = *s;

	sl.base = slot->offset;
	switch (slot->kind) {
	case KPROBE_SAMPLE_EXEC: {
		char name[4096];

		raw = raw_event_alloc(RAW_EXEC);
		if (raw == NULL)
			return NULL;
		raw->u.exec.exec_flags = 0;
		raw->u.exec.filename = strdup(loc_string(&sl, sl.base, name, sizeof(name)));
		if (raw->u.exec.filename == NULL) {
			raw_event_free(raw);
			return NULL;
		}
		return raw;
	}
	case KPROBE_SAMPLE_NEW_TASK:
	case KPROBE_SAMPLE_EXIT: {
		uint32_t pid, tid;
		int exit = slot->kind == KPROBE_SAMPLE_EXIT;

		if (sample_u32(&sl, KA_PID, &pid) != 0 || sample_u32(&sl, KA_TID, &tid) != 0)
			return NULL;
		if (pid != tid && !(q->flags & PLEXON_QF_THREAD_EVENTS))
			return NULL;
		raw = raw_event_alloc(exit ? RAW_EXIT : RAW_NEW_TASK);
		if (raw == NULL)
			return NULL;
		if (!exit) {
			raw->pid = pid;
			raw->tid = tid;
			*pid_set = 1;
		}
		if (task_from_sample(&raw->u.task, &sl, exit) != 0) {
			raw_event_free(raw);
			return NULL;
		}
		if (exit)
			raw->u.task.exit_time = s->head->time + (uint64_t)b->clock_offset;
		return raw;
	}
	case KPROBE_SAMPLE_EXEC_ARGS:
		raw = exec_args(&sl);
		if (raw != NULL && task_from_sample(&raw->u.exec_connector.task, &sl, 0) != 0) {
			raw_event_free(raw);
			return NULL;
		}
		return raw;
	default:
		return NULL;
	}
}

int kprobe_record_to_raw(struct plexon_queue *q, struct kprobe_backend *b, const void *rec)
{
	struct perf_event_header hdr;
	struct raw_event *raw = NULL;
	struct sample s;
	int pid_set = 0;

	memcpy(&hdr, rec, sizeof(hdr));
	switch (hdr.type) {
	case PERF_RECORD_LOST: {
		uint64_t lost;

		if (hdr.size < sizeof(hdr) + 16)
			return 0;
		memcpy(&lost, (const unsigned char *)rec + sizeof(hdr) + 8, 8);
		q->stats.lost += lost;
		return 0;
	}
	case PERF_RECORD_COMM: {
		const unsigned char *p = (const unsigned char *)rec + sizeof(hdr);
		uint32_t pid, tid;
		size_t room;

		if (hdr.misc & PERF_RECORD_MISC_COMM_EXEC)
			return 0;
		/* pid, tid, the padded name, then the sample id: pid, tid, time, cpu */
		if (hdr.size < sizeof(hdr) + 8 + 8 + 24)
			return 0;
		memcpy(&pid, p, 4);
		memcpy(&tid, p + 4, 4);
		if (pid != tid && !(q->flags & PLEXON_QF_THREAD_EVENTS))
			return 0;
		raw = raw_event_alloc(RAW_COMM);
		if (raw == NULL)
			return 0;
		room = hdr.size - sizeof(hdr) - 8 - 24;
		if (room > sizeof(raw->u.comm.comm) - 1)
			room = sizeof(raw->u.comm.comm) - 1;
		memcpy(raw->u.comm.comm, p + 8, room);
		raw->u.comm.comm[room] = '\0';
		raw->pid = pid;
		raw->opid = pid;
		raw->tid = tid;
		memcpy(&raw->time, (const unsigned char *)rec + hdr.size - 16, 8);
		memcpy(&raw->cpu, (const unsigned char *)rec + hdr.size - 8, 4);
		raw->time += (uint64_t)b->clock_offset;
		return raw_event_submit(q, raw) == 0;
	}
	case PERF_RECORD_EXIT:
	case PERF_RECORD_FORK:
		return 0;
	case PERF_RECORD_SAMPLE:
		break;
	default:
		pwarnx("unhandled type %d", hdr.type);
		return 0;
	}
	if (hdr.size < SAMPLE_RAW_AT)
		return 0;
	s.head = rec;
	s.raw = (const unsigned char *)rec + SAMPLE_RAW_AT;
	s.raw_size = s.head->raw_size;
	if (s.raw_size > hdr.size - SAMPLE_RAW_AT)
		return 0;
	s.base = 0;
	raw = sample_to_raw(q, b, &s, &pid_set);
	if (raw == NULL)
		return 0;
	if (!pid_set) {
		raw->pid = s.head->pid;
		raw->tid = s.head->tid;
	}
	raw->opid = s.head->pid;
	raw->time = s.head->time + (uint64_t)b->clock_offset;
	raw->cpu = s.head->cpu;
	return raw_event_submit(q, raw) == 0;
}

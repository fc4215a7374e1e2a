/* Shared by the probe sources: maps, read-only settings and the steps every program takes. */
#ifndef PLEXON_BPF_COMMON_H
#define PLEXON_BPF_COMMON_H

#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "ebpf_event_proto.h"
#include "path.h"
#include "task.h"

#define PLEXON_RODATA(type, name) const volatile type name = 0

PLEXON_RODATA(__u32, consumer_pid);
PLEXON_RODATA(__u32, off__iov_iter____iov__);
PLEXON_RODATA(__u8, mprotect_enabled);
PLEXON_RODATA(__u32, ret__inet_csk_accept__);
PLEXON_RODATA(__u32, arg__vfs_unlink__dentry__);
PLEXON_RODATA(__u32, ret__vfs_unlink__);
PLEXON_RODATA(__u32, arg__vfs_rename__old_dentry__);
PLEXON_RODATA(__u32, arg__vfs_rename__new_dentry__);
PLEXON_RODATA(__u32, ret__vfs_rename__);
PLEXON_RODATA(__u8, exists__vfs_rename__rd__);
PLEXON_RODATA(__u32, arg__do_truncate__filp__);
PLEXON_RODATA(__u32, ret__do_truncate__);
/* 0: the reader is woken for every record it has not yet caught up with. Otherwise at most
 * once in this many nanoseconds, or at once when a quarter of the ring waits. */
PLEXON_RODATA(__u64, ring_wakeup_interval_ns);

struct event_buffer {
	char data[EBPF_EVENT_BUFFER_SIZE];
};

struct ebpf_events_unlink_state {
	__u32 step;
	struct vfsmount *mnt;
	__u8 de[192];
};

struct ebpf_events_rename_state {
	__u32 step;
	struct vfsmount *mnt;
	struct dentry *de;
};

struct ebpf_events_tcp_connect_state {
	struct sock *sk;
};

struct ebpf_events_chmod_state {
	struct path *path;
	__u16 mode;
};

struct ebpf_events_path_state {
	struct path *path;
};

struct ebpf_events_memfd_state {
	__u32 flags;
};

/* Credentials before a set*id system call, compared with those after it. */
struct ebpf_events_creds_state {
	__u32 uid, euid, suid, fsuid, gid, egid, sgid, fsgid;
};

/* A file system call whose paths were resolved at its entry, reported at its exit. */
struct ebpf_events_syscall_file_state {
	__u32 kind;
};

union ebpf_events_state {
	struct ebpf_events_unlink_state unlink;
	struct ebpf_events_rename_state rename;
	struct ebpf_events_tcp_connect_state tcp_v4_connect;
	struct ebpf_events_tcp_connect_state tcp_v6_connect;
	struct ebpf_events_chmod_state chmod;
	struct ebpf_events_path_state truncate;
	struct ebpf_events_path_state write;
	struct ebpf_events_path_state writev;
	struct ebpf_events_path_state chown;
	struct ebpf_events_memfd_state memfd;
	struct ebpf_events_creds_state creds;
	struct ebpf_events_syscall_file_state file;
};

_Static_assert(sizeof(union ebpf_events_state) == EBPF_STATE_SIZE, "state size");

struct mprotect_file_key {
	__u32 tgid;
	__u32 dev;
	__u64 inode;
};

struct mprotect_file_seen {
	__u64 start_time_ns;
	__u64 exec_id;
	__u64 bits;
};

struct dns_ctx {
	__u32 nest;
	__u64 scratch64;
	struct ebpf_dns_event event;
	__u8 pkt[EBPF_DNS_MAX];
};

_Static_assert(sizeof(struct dns_ctx) == 4144, "dns_ctx size");

struct {
	__uint(type, BPF_MAP_TYPE_RINGBUF);
	__uint(max_entries, 4096 * 1024);
} ringbuf SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__type(key, __u32);
	__type(value, struct dns_ctx);
	__uint(max_entries, 3);
} dns_ctx_map SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_HASH);
	__type(key, __u64);
	__type(value, __u32);
	__uint(max_entries, EBPF_SK_TO_TGID_ENTRIES);
	__uint(map_flags, BPF_F_NO_PREALLOC);
} sk_to_tgid SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__type(key, __u32);
	__type(value, struct ebpf_event_stats);
	__uint(max_entries, 1);
} ringbuf_stats SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_LRU_HASH);
	__type(key, struct ebpf_events_key);
	__type(value, union ebpf_events_state);
	__uint(max_entries, EBPF_STATE_ENTRIES);
} norvane_ebpf_events_state SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__type(key, __u32);
	__type(value, struct ebpf_events_scratch_space);
	__uint(max_entries, 1);
} norvane_ebpf_events_init_buffer SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_LRU_HASH);
	__type(key, struct ebpf_events_key);
	__type(value, struct ebpf_events_scratch_space);
	__uint(max_entries, EBPF_SCRATCH_ENTRIES);
} norvane_ebpf_events_scratch_space SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_HASH);
	__type(key, __u32);
	__type(value, __u32);
	__uint(max_entries, EBPF_TRUSTED_PIDS);
} norvane_ebpf_events_trusted_pids SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_ARRAY);
	__type(key, __u32);
	__type(value, struct event_buffer);
	__uint(max_entries, 1);
} event_buffer_map SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_LRU_HASH);
	__type(key, __u32);
	__type(value, __u64);
	__uint(max_entries, 1);
} mprotect_seen SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_LRU_HASH);
	__type(key, struct mprotect_file_key);
	__type(value, struct mprotect_file_seen);
	__uint(max_entries, 1);
} mprotect_file_seen SEC(".maps");

extern void bpf_preempt_disable(void) __ksym __weak;
extern void bpf_preempt_enable(void) __ksym __weak;

#define S_IFMT 00170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 0004000
#define S_ISGID 0002000
#define FMODE_CREATED 0x100000
#define AF_INET 2
#define AF_INET6 10
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define AT_FDCWD -100
#define AT_REMOVEDIR 0x200

/* Preemption stays off while a program builds a record in its CPU's slot, where the kernel
 * offers the switch. */
static __always_inline void preempt_off(void)
{
	if (bpf_preempt_disable)
		bpf_preempt_disable();
}

static __always_inline void preempt_on(void)
{
	if (bpf_preempt_enable)
		bpf_preempt_enable();
}

/* An fentry program and its kprobe twin over one body that takes the first argument. */
#define TWIN_ENTRY(fn, type, arg, body)                              \
	SEC("fentry/" #fn)                                           \
	int BPF_PROG(fentry__##fn, type arg)                         \
	{                                                            \
		preempt_off();                                       \
		body;                                                \
		preempt_on();                                        \
		return 0;                                            \
	}                                                            \
	SEC("kprobe/" #fn)                                           \
	int BPF_KPROBE(kprobe__##fn, type arg)                       \
	{                                                            \
		preempt_off();                                       \
		body;                                                \
		preempt_on();                                        \
		return 0;                                            \
	}

/* An fexit program and its kretprobe twin over one body that takes the return value. */
#define TWIN_RETURN(fn, body)                                        \
	SEC("fexit/" #fn)                                            \
	int BPF_PROG(fexit__##fn)                                    \
	{                                                            \
		__u64 ret = 0;                                       \
                                                                     \
		bpf_get_func_ret(ctx, &ret);                         \
		preempt_off();                                       \
		body((long)ret);                                     \
		preempt_on();                                        \
		return 0;                                            \
	}                                                            \
	SEC("kretprobe/" #fn)                                        \
	int BPF_KRETPROBE(kretprobe__##fn, long ret)                 \
	{                                                            \
		preempt_off();                                       \
		body(ret);                                           \
		preempt_on();                                        \
		return 0;                                            \
	}

static __always_inline void *event_buffer_get(__u32 fixed)
{
	__u32 cpu = bpf_get_smp_processor_id();
	__u64 *buf = bpf_map_lookup_elem(&event_buffer_map, &cpu);

	if (buf == NULL)
		return NULL;
	for (int i = 0; i < 256 / 8; i++) {
		if (i * 8 >= fixed)
			break;
		buf[i] = 0;
	}
	return buf;
}

static __always_inline void stats_count(int lost)
{
	__u32 zero = 0;
	struct ebpf_event_stats *s = bpf_map_lookup_elem(&ringbuf_stats, &zero);

	if (s == NULL)
		return;
	if (lost)
		s->lost++;
	else
		s->sent++;
}

/* When the reader was last woken; a lost race only wakes it once more. */
__u64 ring_woken_ns SEC(".bss");
/* Until when the reader reads the ring again by itself, set by the reader; 0 while it waits to
 * be woken. */
__u64 reader_polls_until_ns SEC(".bss");

/* A wake-up costs the writing task an interrupt of its own CPU and the reader a switch, per
 * record where every record wakes it; a queue that holds its records back anyway waits for the
 * next interval, or for the reader's own next read while it reads at that pace. */
static __always_inline __u64 ring_wakeup_flags(void)
{
	__u64 now;

	if (ring_wakeup_interval_ns == 0)
		return 0;
	if (bpf_ringbuf_query(&ringbuf, BPF_RB_AVAIL_DATA) >=
	    bpf_ringbuf_query(&ringbuf, BPF_RB_RING_SIZE) / 4)
		return BPF_RB_FORCE_WAKEUP;
	now = bpf_ktime_get_ns();
	if (now < reader_polls_until_ns || now - ring_woken_ns < ring_wakeup_interval_ns)
		return BPF_RB_NO_WAKEUP;
	ring_woken_ns = now;
	return BPF_RB_FORCE_WAKEUP;
}

static __always_inline void event_output(void *buf, __u64 size)
{
	long rc = bpf_ringbuf_output(&ringbuf, buf, size & (EBPF_EVENT_BUFFER_SIZE - 1),
				     ring_wakeup_flags());

	stats_count(rc != 0);
}

static __always_inline void event_header(void *buf, __u64 type)
{
	struct ebpf_event_header *h = buf;

	h->ts = bpf_ktime_get_boot_ns();
	h->type = type;
}

/* The consumer's own threads: its output writes would otherwise be traced by the very programs
 * that feed it. A compare, cheap enough for the programs that run on every system call. */
static __always_inline int is_consumer(void)
{
	return (bpf_get_current_pid_tgid() >> 32) == consumer_pid;
}

static __always_inline int is_trusted(void)
{
	__u32 tgid = bpf_get_current_pid_tgid() >> 32;

	return bpf_map_lookup_elem(&norvane_ebpf_events_trusted_pids, &tgid) != NULL;
}

/* The processes whose activity is not reported: the consumer and the trusted pids. Programs
 * that skip them test this before they read or resolve anything. */
static __always_inline int is_untraced(void)
{
	return is_consumer() || is_trusted();
}

static __always_inline int is_kernel_thread(const struct task_struct *task)
{
	return BPF_CORE_READ(task, group_leader, real_parent, tgid) == 2;
}

/* ---- variable-length fields ---- */

static __always_inline struct ebpf_varlen_field *
vl_field_start(struct ebpf_varlen_fields_start *vl, __u32 type)
{
	struct ebpf_varlen_field *f = (void *)&vl->data[vl->size & EBPF_VL_DATA_MASK];

	f->type = type;
	vl->nfields++;
	return f;
}

static __always_inline void vl_field_end(struct ebpf_varlen_fields_start *vl,
					 struct ebpf_varlen_field *f, __u32 size)
{
	f->size = size;
	vl->size += size + sizeof(*f);
}

static __always_inline void vl_add_str_kernel(struct ebpf_varlen_fields_start *vl, __u32 type,
					      const char *src, __u32 max)
{
	struct ebpf_varlen_field *f = vl_field_start(vl, type);
	long n = bpf_probe_read_kernel_str(f->data, max & 8191, src);

	if (n <= 0) {
		f->data[0] = 0;
		n = 1;
	}
	vl_field_end(vl, f, n);
}

/* A user area such as argv: at most MAX bytes, last byte forced to NUL. */
static __always_inline void vl_add_user_area(struct ebpf_varlen_fields_start *vl, __u32 type,
					     unsigned long start, unsigned long end, __u32 max)
{
	struct ebpf_varlen_field *f = vl_field_start(vl, type);
	__u64 len = end > start ? end - start : 0;

	if (len > max)
		len = max;
	if (len == 0 || bpf_probe_read_user(f->data, len & 65535, (void *)start) != 0) {
		f->data[0] = 0;
		len = 1;
	} else {
		f->data[(len - 1) & 65535] = 0;
	}
	vl_field_end(vl, f, len);
}

/* ---- paths ---- */

struct kernfs_walk {
	struct kernfs_node *kn;
	__u32 steps;
};

struct kernfs_node___old {
	struct kernfs_node *parent;
} __attribute__((preserve_access_index));

static long kernfs_walk_step(__u64 i, void *arg)
{
	struct kernfs_walk *w = arg;
	struct kernfs_node *kn = w->kn;
	struct kernfs_scratch *scratch;
	__u32 zero = 0;

	if (kn == NULL)
		return 1;
	scratch = bpf_map_lookup_elem(&path_resolver_kernfs_node_scratch_map, &zero);
	if (scratch == NULL)
		return 1;
	scratch->kn[i & (EBPF_PATH_COMPONENTS - 1)] = kn;
	w->steps = i + 1;
	if (bpf_core_field_exists(kn->__parent))
		w->kn = BPF_CORE_READ(kn, __parent);
	else
		w->kn = BPF_CORE_READ((struct kernfs_node___old *)kn, parent);
	return 0;
}

static __always_inline void vl_add_path(struct ebpf_varlen_fields_start *vl, __u32 type,
					struct dentry *de, struct vfsmount *mnt,
					const struct task_struct *task)
{
	struct ebpf_varlen_field *f = vl_field_start(vl, type);

	vl_field_end(vl, f, resolve_path(f->data, de, mnt, task));
}

static __always_inline void vl_add_file_path(struct ebpf_varlen_fields_start *vl, __u32 type,
					     const struct file *file,
					     const struct task_struct *task)
{
	vl_add_path(vl, type, BPF_CORE_READ(file, f_path.dentry), BPF_CORE_READ(file, f_path.mnt),
		    task);
}

static __always_inline void vl_add_cwd(struct ebpf_varlen_fields_start *vl,
				       const struct task_struct *task)
{
	vl_add_path(vl, EBPF_VL_FIELD_CWD, BPF_CORE_READ(task, fs, pwd.dentry),
		    BPF_CORE_READ(task, fs, pwd.mnt), task);
}

/* The task's cgroup in the pids controller; empty where the kernel has no such controller. */
static __always_inline void vl_add_cgroup(struct ebpf_varlen_fields_start *vl,
					  const struct task_struct *task)
{
	struct ebpf_varlen_field *f = vl_field_start(vl, EBPF_VL_FIELD_PIDS_SS_CGROUP_PATH);
	struct kernfs_walk w = {};
	struct name_write nw = {.buf = f->data, .kernfs = 1};
	int id;

	if (!bpf_core_enum_value_exists(enum cgroup_subsys_id, pids_cgrp_id)) {
		f->data[0] = 0;
		vl_field_end(vl, f, 1);
		return;
	}
	id = bpf_core_enum_value(enum cgroup_subsys_id, pids_cgrp_id);
	w.kn = BPF_CORE_READ(task, cgroups, subsys[id & 15], cgroup, kn);
	bpf_loop(EBPF_CGROUP_LEVELS, kernfs_walk_step, &w, 0);
	nw.steps = w.steps;
	bpf_loop(EBPF_CGROUP_LEVELS, name_write_step, &nw, 0);
	vl_field_end(vl, f, path_finish(f->data, nw.off));
}

static __always_inline __u32 file_type_of(__u16 mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG:
		return EBPF_FILE_TYPE_FILE;
	case S_IFDIR:
		return EBPF_FILE_TYPE_DIR;
	case S_IFLNK:
		return EBPF_FILE_TYPE_SYMLINK;
	case S_IFCHR:
		return EBPF_FILE_TYPE_CHARACTER_DEVICE;
	case S_IFBLK:
		return EBPF_FILE_TYPE_BLOCK_DEVICE;
	case S_IFIFO:
		return EBPF_FILE_TYPE_NAMED_PIPE;
	case S_IFSOCK:
		return EBPF_FILE_TYPE_SOCKET;
	default:
		return EBPF_FILE_TYPE_UNKNOWN;
	}
}

struct inode___times_old {
	struct timespec64 i_atime;
	struct timespec64 i_mtime;
	struct timespec64 i_ctime;
} __attribute__((preserve_access_index));

static __always_inline void ebpf_file_info__fill(struct ebpf_file_info *fi, struct inode *ino)
{
	__u16 mode;

	if (ino == NULL)
		return;
	mode = BPF_CORE_READ(ino, i_mode);
	fi->inode = BPF_CORE_READ(ino, i_ino);
	fi->mode = mode;
	fi->size = BPF_CORE_READ(ino, i_size);
	fi->uid = BPF_CORE_READ(ino, i_uid.val);
	fi->gid = BPF_CORE_READ(ino, i_gid.val);
	fi->type = file_type_of(mode);
	if (bpf_core_field_exists(ino->i_atime_sec)) {
		fi->atime = BPF_CORE_READ(ino, i_atime_sec) * 1000000000ull +
			    BPF_CORE_READ(ino, i_atime_nsec);
		fi->mtime = BPF_CORE_READ(ino, i_mtime_sec) * 1000000000ull +
			    BPF_CORE_READ(ino, i_mtime_nsec);
		fi->ctime = BPF_CORE_READ(ino, i_ctime_sec) * 1000000000ull +
			    BPF_CORE_READ(ino, i_ctime_nsec);
	} else {
		struct inode___times_old *o = (void *)ino;

		if (bpf_core_field_exists(o->i_atime)) {
			fi->atime = BPF_CORE_READ(o, i_atime.tv_sec) * 1000000000ull +
				    BPF_CORE_READ(o, i_atime.tv_nsec);
			fi->mtime = BPF_CORE_READ(o, i_mtime.tv_sec) * 1000000000ull +
				    BPF_CORE_READ(o, i_mtime.tv_nsec);
			fi->ctime = BPF_CORE_READ(o, i_ctime.tv_sec) * 1000000000ull +
				    BPF_CORE_READ(o, i_ctime.tv_nsec);
		}
	}
}

/* The file behind descriptor FD of the current task, or null. */
static __always_inline struct file *fd_file(const struct task_struct *task, long fd)
{
	struct fdtable *fdt = BPF_CORE_READ(task, files, fdt);
	struct file **fds = BPF_CORE_READ(fdt, fd);
	struct file *f = NULL;

	if (fd < 0 || fd >= BPF_CORE_READ(fdt, max_fds))
		return NULL;
	bpf_probe_read_kernel(&f, sizeof(f), &fds[fd]);
	return f;
}

static __always_inline __u64 state_key_id(void)
{
	return bpf_get_current_pid_tgid();
}

#endif

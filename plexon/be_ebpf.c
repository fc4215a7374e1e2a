/* The ebpf back end: loads the embedded probe object, turns on the programs the queue's flags
 * and the running kernel call for, and drains the object's ring buffer into raw events.
 *
 * Three program sets are tried in turn: fentry/fexit, kprobe/kretprobe, and tracepoints
 * (BTF-typed and raw system call tracepoints) for kernels that refuse trampolines and lack
 * kprobes. All three write the same records. An optional event class whose attach points the
 * kernel lacks is left out with a warning; the process class is required. */
#define _GNU_SOURCE
#include "be_ebpf.h"
#include "ebpf_ring.h"
#include "plexon_btf.h"

#include "bpf_probes.skel.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* ---- program sets ---- */

enum { SET_FENTRY = EBPF_SET_FENTRY, SET_KPROBE = EBPF_SET_KPROBE,
       SET_TRACEPOINT = EBPF_SET_TRACEPOINT, SET_COUNT };

static const char *const set_names[SET_COUNT] = {"fentry", "kprobe", "tracepoint"};

struct prog_choice {
	const char *progs[SET_COUNT];
	/* The program is chosen only when the test holds (null: always). */
	int (*when)(const struct btf *btf);
};

static int has_ipv6(const struct btf *btf)
{
	(void)btf;
	return ipv6_available();
}

static int has_do_unlinkat(const struct btf *btf)
{
	return btf_number_of_params(btf, "do_unlinkat") >= 0;
}

static int lacks_do_unlinkat(const struct btf *btf)
{
	return !has_do_unlinkat(btf);
}

static int has_do_renameat2(const struct btf *btf)
{
	return btf_number_of_params(btf, "do_renameat2") >= 0;
}

static int lacks_do_renameat2(const struct btf *btf)
{
	return !has_do_renameat2(btf);
}

static int has_do_filp_open(const struct btf *btf)
{
	return btf_number_of_params(btf, "do_filp_open") >= 0;
}

static int lacks_do_filp_open(const struct btf *btf)
{
	return !has_do_filp_open(btf);
}

static int atomic_open_six(const struct btf *btf)
{
	return btf_number_of_params_of_ptr(btf, "inode_operations", "atomic_open") == 6;
}

#define P3(f, k, t) {{f, k, t}, NULL}
#define P3W(f, k, t, w) {{f, k, t}, w}

static const struct prog_choice process_progs[] = {
	P3("sched_process_fork", "sched_process_fork", "sched_process_fork"),
	P3("sched_process_exec", "sched_process_exec", "sched_process_exec"),
	P3("tracepoint_syscalls_sys_exit_setsid", "tracepoint_syscalls_sys_exit_setsid",
	   "tp_btf__sys_exit_process"),
	P3("fentry__disassociate_ctty", "kprobe__disassociate_ctty", "tp_btf__sched_process_exit"),
	P3("fentry__commit_creds", "kprobe__commit_creds", "tp_btf__sys_enter_process"),
};

static const struct prog_choice sock_progs[] = {
	P3("fexit__inet_csk_accept", "kretprobe__inet_csk_accept", "tp_btf__sys_exit_network"),
	P3("fexit__tcp_v4_connect", "kprobe__tcp_v4_connect", "tp_btf__inet_sock_set_state"),
	P3(NULL, "kretprobe__tcp_v4_connect", NULL),
	P3W("fexit__tcp_v6_connect", "kprobe__tcp_v6_connect", NULL, has_ipv6),
	P3W(NULL, "kretprobe__tcp_v6_connect", NULL, has_ipv6),
	P3("fentry__tcp_close", "kprobe__tcp_close", NULL),
};

static const struct prog_choice file_progs[] = {
	P3("fentry__mnt_want_write", "kprobe__mnt_want_write", "tp_btf__sys_enter_file"),
	P3("fentry__vfs_unlink", "kprobe__vfs_unlink", "tp_btf__sys_exit_file"),
	P3("fexit__vfs_unlink", "kretprobe__vfs_unlink", NULL),
	P3("fentry__vfs_rename", "kprobe__vfs_rename", NULL),
	P3("fexit__vfs_rename", "kretprobe__vfs_rename", NULL),
	P3("fexit__chmod_common", "kprobe__chmod_common", NULL),
	P3(NULL, "kretprobe__chmod_common", NULL),
	P3("fexit__chown_common", "kprobe__chown_common", NULL),
	P3(NULL, "kretprobe__chown_common", NULL),
	P3("fexit__do_truncate", "kprobe__do_truncate", NULL),
	P3(NULL, "kretprobe__do_truncate", NULL),
	P3("fexit__vfs_write", "kprobe__vfs_write", NULL),
	P3(NULL, "kretprobe__vfs_write", NULL),
	P3("fexit__vfs_writev", "kprobe__vfs_writev", NULL),
	P3(NULL, "kretprobe__vfs_writev", NULL),
	P3W("fentry__do_unlinkat", "kprobe__do_unlinkat", NULL, has_do_unlinkat),
	P3W("fexit__do_unlinkat", "kretprobe__do_unlinkat", NULL, has_do_unlinkat),
	P3W("fentry__filename_unlinkat", "kprobe__filename_unlinkat", NULL, lacks_do_unlinkat),
	P3W("fexit__filename_unlinkat", "kretprobe__filename_unlinkat", NULL, lacks_do_unlinkat),
	P3W("fentry__do_renameat2", "kprobe__do_renameat2", NULL, has_do_renameat2),
	P3W("fexit__do_renameat2", "kretprobe__do_renameat2", NULL, has_do_renameat2),
	P3W("fentry__filename_renameat2", "kprobe__filename_renameat2", NULL, lacks_do_renameat2),
	P3W("fexit__filename_renameat2", "kretprobe__filename_renameat2", NULL,
	    lacks_do_renameat2),
	P3W("fexit__do_filp_open", "kretprobe__do_filp_open", NULL, has_do_filp_open),
	P3W("fexit__do_file_open", "kretprobe__do_file_open", NULL, lacks_do_filp_open),
	P3W("fentry__fsnotify", "kprobe__fsnotify", NULL, atomic_open_six),
};

static const struct prog_choice dns_progs[] = {
	P3("skb_egress", "skb_egress", "skb_egress"),
	P3("skb_ingress", "skb_ingress", "skb_ingress"),
	P3("sock_create", "sock_create", "sock_create"),
	P3("sock_release", "sock_release", "sock_release"),
	P3("sendmsg4", "sendmsg4", "sendmsg4"),
	P3("recvmsg4", "recvmsg4", "recvmsg4"),
	P3("connect4", "connect4", "connect4"),
};

static const struct prog_choice shm_progs[] = {
	P3("ksyscall__memfd_create", "ksyscall__memfd_create", "tp_btf__sys_enter_shm"),
	P3("tracepoint_syscalls_sys_enter_shmget", "tracepoint_syscalls_sys_enter_shmget",
	   "tp_btf__sys_exit_shm"),
	P3("fentry__hugetlb_file_setup", "kprobe__hugetlb_file_setup", NULL),
	P3("fentry__shmem_file_setup", "kprobe__shmem_file_setup", NULL),
};

static int tty_write_four(const struct btf *btf)
{
	return btf_number_of_params(btf, "tty_write") == 4;
}

static int tty_write_new(const struct btf *btf)
{
	return !tty_write_four(btf);
}

static const struct prog_choice tty_progs[] = {
	P3W("fentry__tty_write_old_sig", "kprobe__tty_write_old_sig", NULL, tty_write_four),
	P3W("fentry__tty_write", "kprobe__tty_write", NULL, tty_write_new),
	P3(NULL, NULL, "tp_btf__sys_exit_tty"),
};

static const struct prog_choice ptrace_progs[] = {
	P3("kprobe__arch_ptrace", "kprobe__arch_ptrace", "tp_btf__sys_enter_ptrace"),
	P3("kprobe__ptrace_attach", "kprobe__ptrace_attach", NULL),
};

static const struct prog_choice module_progs[] = {
	P3("module_load", "module_load", "module_load"),
};

static const struct prog_choice mprotect_progs[] = {
	P3("fentry__security_file_mprotect", "kprobe__security_file_mprotect",
	   "tp_btf__sys_enter_mprotect"),
};

static const struct prog_choice getpid_progs[] = {
	P3("tracepoint_syscalls_sys_exit_getpid", "tracepoint_syscalls_sys_exit_getpid",
	   "tp_btf__sys_exit_getpid"),
};

struct prog_class {
	const char *name;
	int32_t flag; /* 0: always */
	const struct prog_choice *choices;
	size_t n;
};

#define CLASS(name, flag, table) {name, flag, table, sizeof(table) / sizeof(table[0])}

/* In the order the classes are turned on. */
static const struct prog_class classes[] = {
	CLASS("process", 0, process_progs),
	CLASS("sockets", PLEXON_QF_SOCK, sock_progs),
	CLASS("files", PLEXON_QF_FILE, file_progs),
	CLASS("dns", PLEXON_QF_DNS, dns_progs),
	CLASS("memfd and shared memory", PLEXON_QF_SHM, shm_progs),
	CLASS("terminal output", PLEXON_QF_TTY, tty_progs),
	CLASS("ptrace", PLEXON_QF_PTRACE, ptrace_progs),
	CLASS("module loads", PLEXON_QF_MODULE_LOAD, module_progs),
	CLASS("mprotect", PLEXON_QF_MPROTECT, mprotect_progs),
	CLASS("getpid", PLEXON_QF_GETPID, getpid_progs),
};

int ebpf_programs_missing(int set, char *first, size_t size)
{
	struct bpf_probes *skel = bpf_probes__open();
	int missing = 0;

	if (skel == NULL)
		return -1;
	for (size_t i = 0; i < sizeof(classes) / sizeof(classes[0]); i++) {
		for (size_t j = 0; j < classes[i].n; j++) {
			const char *name = classes[i].choices[j].progs[set];

			if (name == NULL || bpf_object__find_program_by_name(skel->obj, name) != NULL)
				continue;
			if (missing++ == 0)
				snprintf(first, size, "%s", name);
		}
	}
	bpf_probes__destroy(skel);
	return missing;
}

/* ---- attach points the kernel offers ---- */

static int tracefs_event_exists(const char *event)
{
	static const char *const roots[] = {"/sys/kernel/tracing/events",
					    "/sys/kernel/debug/tracing/events"};
	char path[PATH_MAX];

	for (size_t i = 0; i < 2; i++) {
		snprintf(path, sizeof(path), "%s/%s", roots[i], event);
		if (access(path, F_OK) == 0)
			return 1;
	}
	return 0;
}

static int has_prefix(const char *s, const char *prefix, const char **rest)
{
	size_t n = strlen(prefix);

	if (strncmp(s, prefix, n) != 0)
		return 0;
	*rest = s + n;
	return 1;
}

/* Kprobes come through the perf kprobe PMU or tracefs's kprobe_events. */
static int kprobes_exist(void)
{
	return access("/sys/bus/event_source/devices/kprobe", F_OK) == 0 ||
	       access("/sys/kernel/tracing/kprobe_events", F_OK) == 0 ||
	       access("/sys/kernel/debug/tracing/kprobe_events", F_OK) == 0;
}

/* 1 when the kernel has what the program attaches to. Trampolines cannot be asked for; a
 * kernel that refuses them fails the load. */
int ebpf_attach_point_exists(const struct btf *btf, const char *section)
{
	char name[256];
	const char *rest;

	if (has_prefix(section, "tp_btf/", &rest)) {
		snprintf(name, sizeof(name), "btf_trace_%s", rest);
		return btf__find_by_name_kind(btf, name, BTF_KIND_TYPEDEF) >= 0;
	}
	if (has_prefix(section, "fentry/", &rest) || has_prefix(section, "fexit/", &rest))
		return btf__find_by_name_kind(btf, rest, BTF_KIND_FUNC) >= 0;
	if (has_prefix(section, "tracepoint/", &rest))
		return tracefs_event_exists(rest);
	if (has_prefix(section, "kprobe/", &rest) || has_prefix(section, "kretprobe/", &rest))
		return kprobes_exist() && btf__find_by_name_kind(btf, rest, BTF_KIND_FUNC) >= 0;
	if (has_prefix(section, "ksyscall/", &rest)) {
		if (!kprobes_exist())
			return 0;
#if defined(__x86_64__)
		snprintf(name, sizeof(name), "__x64_sys_%s", rest);
#elif defined(__aarch64__)
		snprintf(name, sizeof(name), "__arm64_sys_%s", rest);
#else
		snprintf(name, sizeof(name), "sys_%s", rest);
#endif
		return btf__find_by_name_kind(btf, name, BTF_KIND_FUNC) >= 0;
	}
	return 1;
}

/* ---- back-end state ---- */

/* Once attached, the object is closed and the skeleton keeps only the links: what is still
 * read or written goes through descriptors of the back end's own. */
struct ebpf_backend {
	struct bpf_probes *skel;
	struct ebpf_ring ring;
	int ring_in_epoll;
	int set;
	int ring_fd;
	int stats_fd;
	int trusted_fd;
	int ncpu;
	uint64_t kernel_lost; /* the kernel's running total already added to stats.lost */
	uint64_t wakeup_interval_ns;
	uint64_t polled; /* records read since the reader last said when it reads again */
	/* The probes' writable globals, mapped on their own: the object is closed once loaded. */
	struct bpf_probes__bss *bss;
	size_t bss_size;
};

/* Per-CPU values come out in slots rounded up to 8 bytes. */
_Static_assert(sizeof(struct ebpf_event_stats) % 8 == 0, "per-CPU stats slot");

static struct ebpf_backend *backend_of(struct plexon_queue *q)
{
	return q->backend;
}

static void destroy(struct plexon_queue *q, struct ebpf_backend *b)
{
	if (b == NULL)
		return;
	if (b->ring_in_epoll && q->epollfd != -1 &&
	    epoll_ctl(q->epollfd, EPOLL_CTL_DEL, b->ring.fd, NULL) != 0)
		pwarn("epoll_ctl EPOLL_CTL_DEL");
	ebpf_ring_close(&b->ring);
	if (b->bss != NULL)
		munmap(b->bss, b->bss_size);
	if (b->ring_fd != -1)
		close(b->ring_fd);
	if (b->stats_fd != -1)
		close(b->stats_fd);
	if (b->trusted_fd != -1)
		close(b->trusted_fd);
	bpf_probes__destroy(b->skel);
	free(b);
}

static void bpf_queue_close(struct plexon_queue *q)
{
	destroy(q, backend_of(q));
	q->backend = NULL;
}

/* ---- records to raw events ---- */

struct vl_iter {
	const unsigned char *p;
	const unsigned char *end;
	uint32_t left;
};

/* Walks the variable fields of a record whose fixed part ends at OFF; 0 on a sound area. */
static int vl_begin(struct vl_iter *it, const void *rec, size_t size, size_t off)
{
	struct ebpf_varlen_fields_start vl;

	if (size < off)
		return -1;
	memcpy(&vl, (const unsigned char *)rec + off - sizeof(vl), sizeof(vl));
	if (vl.size > size - off)
		return -1;
	it->p = (const unsigned char *)rec + off;
	it->end = it->p + vl.size;
	it->left = vl.nfields;
	return 0;
}

/* The next field, or 0 at the end; -1 for a field that runs past the area. */
static int vl_next(struct vl_iter *it, uint32_t *type, const char **data, uint32_t *size)
{
	struct ebpf_varlen_field f;

	if (it->left == 0)
		return 0;
	if ((size_t)(it->end - it->p) < sizeof(f))
		return -1;
	memcpy(&f, it->p, sizeof(f));
	if (f.size > (size_t)(it->end - it->p) - sizeof(f))
		return -1;
	*type = f.type;
	*data = (const char *)it->p + sizeof(f);
	*size = f.size;
	it->p += sizeof(f) + f.size;
	it->left--;
	return 1;
}

/* A copy of SIZE bytes with the last one set to NUL (one more when SIZE is 0). */
static char *copy_field(const char *data, uint32_t size, uint64_t *len)
{
	size_t n = size != 0 ? size : 1;
	char *s = malloc(n);

	if (s == NULL)
		return NULL;
	if (size != 0)
		memcpy(s, data, size);
	s[n - 1] = '\0';
	if (len != NULL)
		*len = n;
	return s;
}

/* A string field as a text: its own length, at most the field. */
static char *copy_string(const char *data, uint32_t size)
{
	return strndup(data, size);
}

static void task_fill(struct raw_task *t, const struct ebpf_pid_info *pids,
		      const struct ebpf_cred_info *creds, const struct ebpf_tty_dev *ctty,
		      const char *comm, const struct ebpf_namespace_info *ns)
{
	t->cap_permitted = creds->cap_permitted;
	t->cap_effective = creds->cap_effective;
	t->start_boottime = pids->start_time_ns;
	t->uid = creds->ruid;
	t->gid = creds->rgid;
	t->suid = creds->suid;
	t->sgid = creds->sgid;
	t->euid = creds->euid;
	t->egid = creds->egid;
	t->pgid = pids->pgid;
	t->sid = pids->sid;
	t->ppid = pids->ppid;
	t->tty_major = ctty->major;
	t->tty_minor = ctty->minor;
	t->uts_inonum = ns->uts_inonum;
	t->ipc_inonum = ns->ipc_inonum;
	t->mnt_inonum = ns->mnt_inonum;
	t->net_inonum = ns->net_inonum;
	memcpy(t->comm, comm, sizeof(t->comm));
	t->comm[sizeof(t->comm) - 1] = '\0';
}

/* Copies the CWD, ENV and cgroup fields into the task part; ARGV and FILENAME into the exec
 * part when EXEC is given. */
static int task_fields(struct plexon_queue *q, struct raw_task *t, struct raw_event *exec,
		       const void *rec, size_t size, size_t off)
{
	struct vl_iter it;
	uint32_t type, n;
	const char *data;
	int rc;

	if (vl_begin(&it, rec, size, off) != 0)
		return -1;
	while ((rc = vl_next(&it, &type, &data, &n)) > 0) {
		switch (type) {
		case EBPF_VL_FIELD_CWD:
			free(t->cwd);
			t->cwd = copy_string(data, n);
			break;
		case EBPF_VL_FIELD_PIDS_SS_CGROUP_PATH:
			if (n > 0 && data[0] != '\0') {
				free(t->cgroup);
				t->cgroup = copy_string(data, n);
			}
			break;
		case EBPF_VL_FIELD_ENV:
			free(t->env);
			if (n > q->max_env)
				n = (uint32_t)q->max_env;
			t->env = copy_field(data, n, &t->env_len);
			break;
		case EBPF_VL_FIELD_ARGV:
			if (exec != NULL) {
				free(exec->u.exec.args);
				exec->u.exec.args = copy_field(data, n, &exec->u.exec.args_len);
			}
			break;
		case EBPF_VL_FIELD_FILENAME:
			if (exec != NULL) {
				free(exec->u.exec.filename);
				exec->u.exec.filename = copy_string(data, n);
			}
			break;
		default:
			break;
		}
	}
	return rc;
}

#define REC(type, var, rec, size)            \
	struct type var;                     \
	if ((size) < sizeof(var))            \
		return NULL;                 \
	memcpy(&var, rec, sizeof(var))

/* A record whose fields run past its end is not trusted in part. */
static struct raw_event *dropped(struct raw_event *raw)
{
	pwarnx("malformed variable fields");
	raw_event_free(raw);
	return NULL;
}

static struct raw_event *raw_for(uint32_t type, uint64_t ts, const struct ebpf_pid_info *pids)
{
	struct raw_event *raw = raw_event_alloc(type);

	if (raw == NULL)
		return NULL;
	raw->time = ts;
	raw->pid = pids->tgid;
	raw->opid = pids->tgid;
	raw->tid = pids->tid;
	return raw;
}

static struct raw_event *conv_fork(struct plexon_queue *q, const void *rec, size_t size)
{
	REC(ebpf_process_fork_event, e, rec, size);
	struct raw_event *raw = raw_for(RAW_NEW_TASK, e.hdr.ts, &e.child_pids);

	if (raw == NULL)
		return NULL;
	task_fill(&raw->u.task, &e.child_pids, &e.creds, &e.ctty, e.comm, &e.ns);
	return task_fields(q, &raw->u.task, NULL, rec, size, sizeof(e)) < 0 ? dropped(raw) : raw;
}

static struct raw_event *conv_exec(struct plexon_queue *q, const void *rec, size_t size)
{
	REC(ebpf_process_exec_event, e, rec, size);
	struct raw_event *raw = raw_for(RAW_EXEC, e.hdr.ts, &e.pids);

	if (raw == NULL)
		return NULL;
	raw->u.exec.exec_flags = RAW_EXEC_TASK_VALID;
	task_fill(&raw->u.exec.task, &e.pids, &e.creds, &e.ctty, e.comm, &e.ns);
	return task_fields(q, &raw->u.exec.task, raw, rec, size, sizeof(e)) < 0 ? dropped(raw) : raw;
}

static struct raw_event *conv_exit(struct plexon_queue *q, const void *rec, size_t size)
{
	REC(ebpf_process_exit_event, e, rec, size);
	struct raw_event *raw = raw_for(RAW_EXIT, e.hdr.ts, &e.pids);

	if (raw == NULL)
		return NULL;
	task_fill(&raw->u.task, &e.pids, &e.creds, &e.ctty, e.comm, &e.ns);
	raw->u.task.exit_code = e.exit_code;
	raw->u.task.exit_time = e.hdr.ts;
	return task_fields(q, &raw->u.task, NULL, rec, size, sizeof(e)) < 0 ? dropped(raw) : raw;
}

static struct raw_event *conv_setsid(uint32_t type, const void *rec, size_t size)
{
	REC(ebpf_process_setsid_event, e, rec, size);
	struct raw_event *raw = raw_for(type, e.hdr.ts, &e.pids);
	struct raw_task *t;

	if (raw == NULL)
		return NULL;
	t = raw_event_task(raw);
	task_fill(t, &e.pids, &e.creds, &e.ctty, e.comm, &e.ns);
	if (type == RAW_ID_CHANGE)
		raw->u.id_change.change = PLEXON_ID_CHANGE_SID;
	return raw;
}

static struct raw_event *conv_setid(uint64_t type, const void *rec, size_t size)
{
	REC(ebpf_process_setuid_event, e, rec, size);
	struct raw_event *raw = raw_for(RAW_ID_CHANGE, e.hdr.ts, &e.pids);
	struct raw_task *t;

	if (raw == NULL)
		return NULL;
	t = &raw->u.id_change.task;
	task_fill(t, &e.pids, &e.creds, &e.ctty, e.comm, &e.ns);
	if (type == EBPF_EVENT_PROCESS_SETUID) {
		t->uid = e.new_ruid;
		t->euid = e.new_euid;
		t->gid = e.new_rgid;
		t->egid = e.new_egid;
		raw->u.id_change.change = PLEXON_ID_CHANGE_UIDS;
	} else {
		const struct ebpf_process_setgid_event *g = (const void *)&e;

		t->gid = g->new_rgid;
		t->egid = g->new_egid;
		t->uid = g->new_ruid;
		t->euid = g->new_euid;
		raw->u.id_change.change = PLEXON_ID_CHANGE_GIDS;
	}
	return raw;
}

static struct raw_event *conv_tty(const void *rec, size_t size)
{
	REC(ebpf_process_tty_write_event, e, rec, size);
	struct raw_event *raw;
	struct plexon_tty *tty = NULL;
	struct vl_iter it;
	uint32_t type, n;
	const char *data;

	if (vl_begin(&it, rec, size, sizeof(e)) != 0)
		return NULL;
	while (tty == NULL && vl_next(&it, &type, &data, &n) > 0)
		if (type == EBPF_VL_FIELD_TTY_OUT && n > 0)
			tty = plexon_tty_alloc(data, n);
	if (tty == NULL) {
		pwarnx("tty write without data");
		return NULL;
	}
	tty->major = e.tty.major;
	tty->minor = e.tty.minor;
	tty->cols = e.tty.winsize.cols;
	tty->rows = e.tty.winsize.rows;
	tty->c_cflag = e.tty.termios.c_cflag;
	tty->c_iflag = e.tty.termios.c_iflag;
	tty->c_lflag = e.tty.termios.c_lflag;
	tty->c_oflag = e.tty.termios.c_oflag;
	tty->truncated = e.tty_out_truncated;
	raw = raw_for(RAW_TTY, e.hdr.ts, &e.pids);
	if (raw == NULL) {
		free(tty);
		return NULL;
	}
	raw->u.tty = tty;
	return raw;
}

static uint32_t change_mask_of(uint32_t change_type)
{
	switch (change_type) {
	case EBPF_FILE_CHANGE_TYPE_CONTENT:
		return PLEXON_FILE_CHANGE_CONTENT;
	case EBPF_FILE_CHANGE_TYPE_PERMISSIONS:
		return PLEXON_FILE_CHANGE_PERMISSIONS;
	case EBPF_FILE_CHANGE_TYPE_OWNER:
		return PLEXON_FILE_CHANGE_OWNER;
	case EBPF_FILE_CHANGE_TYPE_XATTRS:
		return PLEXON_FILE_CHANGE_XATTR;
	default:
		return 0;
	}
}

static struct raw_event *conv_file(uint64_t type, const void *rec, size_t size)
{
	const char *path = NULL, *old_path = NULL, *sym = NULL, *data;
	int path_n = 0, old_n = 0, sym_n = 0;
	struct ebpf_file_info fi;
	struct ebpf_pid_info pids;
	struct ebpf_event_header hdr;
	size_t fixed = type == EBPF_EVENT_FILE_MODIFY ? sizeof(struct ebpf_file_modify_event)
						      : sizeof(struct ebpf_file_create_event);
	uint32_t change = 0, ftype, n;
	struct plexon_file *file;
	struct raw_event *raw;
	struct vl_iter it;
	char *p, *o, *s;
	int rc;

	if (size < fixed)
		return NULL;
	memcpy(&hdr, rec, sizeof(hdr));
	memcpy(&pids, (const char *)rec + offsetof(struct ebpf_file_create_event, pids), sizeof(pids));
	memcpy(&fi, (const char *)rec + offsetof(struct ebpf_file_create_event, finfo), sizeof(fi));
	if (type == EBPF_EVENT_FILE_MODIFY)
		memcpy(&change, (const char *)rec + offsetof(struct ebpf_file_modify_event, change_type),
		       sizeof(change));
	if (vl_begin(&it, rec, size, fixed) != 0)
		return NULL;
	while ((rc = vl_next(&it, &ftype, &data, &n)) > 0) {
		int len = (int)strnlen(data, n);

		switch (ftype) {
		case EBPF_VL_FIELD_PATH:
		case EBPF_VL_FIELD_NEW_PATH:
			if (len > 0) {
				path = data;
				path_n = len;
			}
			break;
		case EBPF_VL_FIELD_OLD_PATH:
			if (len > 0) {
				old_path = data;
				old_n = len;
			}
			break;
		case EBPF_VL_FIELD_SYMLINK_TARGET_PATH:
			if (len > 0) {
				sym = data;
				sym_n = len;
			}
			break;
		case EBPF_VL_FIELD_PIDS_SS_CGROUP_PATH:
			break;
		default:
			pwarnx("unhandled field type %d", (int)ftype);
			return NULL;
		}
	}
	if (rc < 0)
		return NULL;
	if (path == NULL) {
		pwarnx("no path");
		return NULL;
	}
	p = strndup(path, (size_t)path_n);
	o = old_path != NULL ? strndup(old_path, (size_t)old_n) : NULL;
	s = sym != NULL ? strndup(sym, (size_t)sym_n) : NULL;
	file = p != NULL ? plexon_file_alloc(p, o, s) : NULL;
	free(p);
	free(o);
	free(s);
	if (file == NULL)
		return NULL;
	switch (type) {
	case EBPF_EVENT_FILE_CREATE:
		file->op_mask = PLEXON_FILE_CREATE;
		break;
	case EBPF_EVENT_FILE_DELETE:
		file->op_mask = PLEXON_FILE_REMOVE;
		break;
	case EBPF_EVENT_FILE_RENAME:
		file->op_mask = PLEXON_FILE_MOVE;
		break;
	default:
		file->op_mask = PLEXON_FILE_MODIFY;
		file->change_mask = change_mask_of(change);
		break;
	}
	file->inode = fi.inode;
	file->atime = fi.atime;
	file->mtime = fi.mtime;
	file->ctime = fi.ctime;
	file->size = fi.size;
	file->mode = fi.mode;
	file->uid = fi.uid;
	file->gid = fi.gid;
	raw = raw_for(RAW_FILE, hdr.ts, &pids);
	if (raw == NULL) {
		free(file);
		return NULL;
	}
	raw->u.file = file;
	return raw;
}

static struct raw_event *conv_shm_path(uint64_t type, const void *rec, size_t size)
{
	size_t fixed = type == EBPF_EVENT_PROCESS_MEMFD_CREATE
			       ? sizeof(struct ebpf_process_memfd_create_event)
			       : sizeof(struct ebpf_file_create_event);
	uint32_t want = type == EBPF_EVENT_PROCESS_MEMFD_CREATE ? EBPF_VL_FIELD_FILENAME
								: EBPF_VL_FIELD_PATH;
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	struct plexon_shm *shm;
	struct raw_event *raw;
	struct vl_iter it;
	const char *data;
	char *path = NULL;
	uint32_t ftype, n;

	if (size < fixed || vl_begin(&it, rec, size, fixed) != 0)
		return NULL;
	memcpy(&hdr, rec, sizeof(hdr));
	memcpy(&pids, (const char *)rec + sizeof(hdr), sizeof(pids));
	while (path == NULL && vl_next(&it, &ftype, &data, &n) > 0)
		if (ftype == want && n > 0 && data[0] != '\0')
			path = copy_string(data, n);
	if (path == NULL) {
		pwarnx(type == EBPF_EVENT_PROCESS_MEMFD_CREATE ? "invalid memfd_create event"
							       : "invalid {shmem,memfd}_create event");
		return NULL;
	}
	shm = plexon_shm_alloc(type == EBPF_EVENT_PROCESS_MEMFD_CREATE ? 3 : 2, path);
	free(path);
	if (shm == NULL)
		return NULL;
	if (type == EBPF_EVENT_PROCESS_MEMFD_CREATE) {
		uint32_t flags;

		memcpy(&flags, (const char *)rec + offsetof(struct ebpf_process_memfd_create_event, flags),
		       sizeof(flags));
		shm->flags = flags;
	}
	raw = raw_for(RAW_SHM, hdr.ts, &pids);
	if (raw == NULL) {
		free(shm);
		return NULL;
	}
	raw->u.shm = shm;
	return raw;
}

static struct raw_event *conv_shmget(const void *rec, size_t size)
{
	REC(ebpf_process_shmget_event, e, rec, size);
	struct plexon_shm *shm = plexon_shm_alloc(1, NULL);
	struct raw_event *raw;

	if (shm == NULL)
		return NULL;
	shm->key = (uint64_t)e.key;
	shm->size = e.size;
	shm->shmflg = (uint64_t)e.shmflg;
	raw = raw_for(RAW_SHM, e.hdr.ts, &e.pids);
	if (raw == NULL) {
		free(shm);
		return NULL;
	}
	raw->u.shm = shm;
	return raw;
}

static int sockaddr_of(struct plexon_sockaddr *sa, uint32_t family, const uint8_t *addr,
		       uint16_t port)
{
	memset(sa, 0, sizeof(*sa));
	if (family == EBPF_NETWORK_EVENT_AF_INET) {
		sa->af = AF_INET;
		memcpy(sa->addr, addr, 4);
	} else if (family == EBPF_NETWORK_EVENT_AF_INET6) {
		sa->af = AF_INET6;
		memcpy(sa->addr, addr, 16);
	} else {
		return -1;
	}
	sa->port = htons(port);
	return 0;
}

static struct raw_event *conv_net(uint64_t type, const void *rec, size_t size)
{
	REC(ebpf_net_event, e, rec, size);
	struct raw_event *raw;

	raw = raw_for(RAW_SOCK_CONN, e.hdr.ts, &e.pids);
	if (raw == NULL)
		return NULL;
	if (sockaddr_of(&raw->u.sock_conn.local, e.net.family, e.net.saddr, e.net.sport) != 0 ||
	    sockaddr_of(&raw->u.sock_conn.remote, e.net.family, e.net.daddr, e.net.dport) != 0) {
		raw_event_free(raw);
		return NULL;
	}
	switch (type) {
	case EBPF_EVENT_NETWORK_CONNECTION_ACCEPTED:
		raw->u.sock_conn.conn = PLEXON_CONN_ACCEPTED;
		break;
	case EBPF_EVENT_NETWORK_CONNECTION_ATTEMPTED:
		raw->u.sock_conn.conn = PLEXON_CONN_CONNECT;
		break;
	default:
		raw->u.sock_conn.conn = PLEXON_CONN_CLOSED;
		raw->u.sock_conn.bytes_received = e.net.bytes_received;
		raw->u.sock_conn.bytes_sent = e.net.bytes_sent;
		break;
	}
	return raw;
}

static struct raw_event *conv_ptrace(const void *rec, size_t size)
{
	REC(ebpf_process_ptrace_event, e, rec, size);
	struct raw_event *raw = raw_for(RAW_PTRACE, e.hdr.ts, &e.pids);

	if (raw == NULL)
		return NULL;
	raw->u.ptrace.child_pid = (int32_t)e.child_pid;
	raw->u.ptrace.request = (uint64_t)e.request;
	raw->u.ptrace.addr = e.addr;
	raw->u.ptrace.data = e.data;
	return raw;
}

static struct raw_event *conv_module(const void *rec, size_t size)
{
	REC(ebpf_process_load_module_event, e, rec, size);
	char *name = NULL, *version = NULL, *src = NULL;
	struct plexon_module *mod = NULL;
	struct raw_event *raw = NULL;
	struct vl_iter it;
	const char *data;
	uint32_t ftype, n;
	int rc;

	if (vl_begin(&it, rec, size, sizeof(e)) != 0)
		return NULL;
	while ((rc = vl_next(&it, &ftype, &data, &n)) > 0) {
		char **slot = ftype == EBPF_VL_FIELD_FILENAME	     ? &name
			      : ftype == EBPF_VL_FIELD_MOD_VERSION    ? &version
			      : ftype == EBPF_VL_FIELD_MOD_SRCVERSION ? &src
								      : NULL;

		if (slot == NULL) {
			pwarnx("unhandled field type %d", (int)ftype);
			rc = -1;
			break;
		}
		free(*slot);
		*slot = copy_string(data, n);
	}
	if (rc == 0 && name != NULL && version != NULL && src != NULL)
		mod = plexon_module_alloc(name, version, src);
	if (mod == NULL) {
		if (rc == 0)
			pwarnx("alloc module load event");
	} else {
		mod->taints = e.taints;
		raw = raw_for(RAW_MODULE_LOAD, e.hdr.ts, &e.pids);
		if (raw == NULL)
			free(mod);
		else
			raw->u.module = mod;
	}
	free(name);
	free(version);
	free(src);
	return raw;
}

static struct raw_event *conv_dns(const void *rec, size_t size)
{
	REC(ebpf_dns_event, e, rec, size);
	struct plexon_packet *pkt;
	struct raw_event *raw;
	uint32_t cap = e.cap_len;

	if (e.direction != EBPF_NETWORK_DIR_EGRESS && e.direction != EBPF_NETWORK_DIR_INGRESS)
		return NULL;
	if (cap > size - sizeof(e))
		return NULL;
	if (cap > 2048)
		cap = 2048;
	pkt = plexon_packet_alloc((const char *)rec + sizeof(e), cap);
	if (pkt == NULL)
		return NULL;
	pkt->direction = e.direction;
	pkt->origin = 1;
	pkt->orig_len = e.orig_len;
	raw = raw_event_alloc(RAW_PACKET);
	if (raw == NULL) {
		free(pkt);
		return NULL;
	}
	raw->time = e.hdr.ts;
	raw->pid = e.tgid;
	raw->opid = e.tgid;
	raw->u.packet = pkt;
	return raw;
}

static struct raw_event *conv_mprotect(const void *rec, size_t size)
{
	REC(ebpf_process_mprotect_event, e, rec, size);
	struct raw_event *raw;
	struct vl_iter it;
	const char *data;
	uint32_t ftype, n;

	if (vl_begin(&it, rec, size, sizeof(e)) != 0)
		return NULL;
	raw = raw_for(RAW_MPROTECT, e.hdr.ts, &e.pids);
	if (raw == NULL)
		return NULL;
	raw->u.mprotect.vm_start = e.vma_start;
	raw->u.mprotect.vm_end = e.vma_end;
	raw->u.mprotect.prev_prot = e.prev_prot;
	raw->u.mprotect.req_prot = e.req_prot;
	raw->u.mprotect.eff_prot = e.effective_prot;
	raw->u.mprotect.inode = e.inode;
	raw->u.mprotect.dev_major = e.dev_major;
	raw->u.mprotect.dev_minor = e.dev_minor;
	raw->u.mprotect.file_backed = e.file_backed;
	while (vl_next(&it, &ftype, &data, &n) > 0) {
		if (ftype == EBPF_VL_FIELD_PATH) {
			free(raw->u.mprotect.path);
			raw->u.mprotect.path = copy_string(data, n);
		} else {
			pwarnx("unhandled field type %d", (int)ftype);
		}
	}
	return raw;
}

/* Bypass records are never converted, so an exit must forget its trusted pid here: a reused
 * pid would otherwise inherit the trust until the next refresh. */
static void bypass_forget_exited(struct plexon_queue *q, const void *record, size_t size)
{
	struct ebpf_process_exit_event e;

	if (q->trust == NULL || size < sizeof(e))
		return;
	memcpy(&e, record, sizeof(e));
	if (e.hdr.type == EBPF_EVENT_PROCESS_EXIT)
		q->trust->forget(q, e.pids.tgid);
}

int ebpf_events_to_raw(void *ctx, void *record, size_t size)
{
	struct plexon_queue *q = ctx;
	struct ebpf_event_header hdr;
	struct raw_event *raw = NULL;

	if (q->flags & PLEXON_QF_BYPASS) {
		q->event.bypass = record;
		q->event.bypass_len = size;
		q->event.events = PLEXON_EVENT_BYPASS;
		bypass_forget_exited(q, record, size);
		return 0;
	}
	if (size < sizeof(hdr))
		return 0;
	memcpy(&hdr, record, sizeof(hdr));
	switch (hdr.type) {
	case EBPF_EVENT_PROCESS_FORK:
		raw = conv_fork(q, record, size);
		break;
	case EBPF_EVENT_PROCESS_EXEC:
		raw = conv_exec(q, record, size);
		break;
	case EBPF_EVENT_PROCESS_EXIT:
		raw = conv_exit(q, record, size);
		break;
	case EBPF_EVENT_PROCESS_SETSID:
		raw = conv_setsid(RAW_ID_CHANGE, record, size);
		break;
	case EBPF_EVENT_PROCESS_GETPID:
		raw = conv_setsid(RAW_GETPID, record, size);
		break;
	case EBPF_EVENT_PROCESS_SETUID:
	case EBPF_EVENT_PROCESS_SETGID:
		raw = conv_setid(hdr.type, record, size);
		break;
	case EBPF_EVENT_PROCESS_TTY_WRITE:
		raw = conv_tty(record, size);
		break;
	case EBPF_EVENT_FILE_CREATE:
	case EBPF_EVENT_FILE_DELETE:
	case EBPF_EVENT_FILE_RENAME:
	case EBPF_EVENT_FILE_MODIFY:
		raw = conv_file(hdr.type, record, size);
		break;
	case EBPF_EVENT_FILE_SHMEM_OPEN:
	case EBPF_EVENT_PROCESS_MEMFD_CREATE:
		raw = conv_shm_path(hdr.type, record, size);
		break;
	case EBPF_EVENT_FILE_MEMFD_OPEN:
		return 0;
	case EBPF_EVENT_PROCESS_SHMGET:
		raw = conv_shmget(record, size);
		break;
	case EBPF_EVENT_NETWORK_CONNECTION_ACCEPTED:
	case EBPF_EVENT_NETWORK_CONNECTION_ATTEMPTED:
	case EBPF_EVENT_NETWORK_CONNECTION_CLOSED:
		raw = conv_net(hdr.type, record, size);
		break;
	case EBPF_EVENT_PROCESS_PTRACE:
		raw = conv_ptrace(record, size);
		break;
	case EBPF_EVENT_PROCESS_LOAD_MODULE:
		raw = conv_module(record, size);
		break;
	case EBPF_EVENT_NETWORK_DNS_PKT:
		raw = conv_dns(record, size);
		break;
	case EBPF_EVENT_PROCESS_MPROTECT:
		raw = conv_mprotect(record, size);
		break;
	default:
		pwarnx("unhandled type %lu", (unsigned long)hdr.type);
		return 0;
	}
	if (raw != NULL)
		raw_event_submit(q, raw);
	return 0;
}

/* ---- operations ---- */

static int bpf_queue_populate(struct plexon_queue *q)
{
	struct ebpf_backend *b = backend_of(q);
	int consumed = 0, corrupt;
	const void *rec;
	uint32_t len;

	if (q->flags & PLEXON_QF_BYPASS) {
		rec = ebpf_ring_next(&b->ring, &len, &corrupt);
		if (corrupt)
			q->stats.corrupt_rings++;
		if (rec == NULL)
			return 0;
		ebpf_events_to_raw(q, (void *)rec, len);
		return 1;
	}
	while (q->length < q->max_length) {
		rec = ebpf_ring_next(&b->ring, &len, &corrupt);
		if (corrupt)
			q->stats.corrupt_rings++;
		if (rec == NULL)
			break;
		ebpf_events_to_raw(q, (void *)rec, len);
		consumed++;
	}
	ebpf_ring_release(&b->ring);
	b->polled += consumed;
	return consumed;
}

/* While records come the reader reads again after the wake-up interval by itself, and the probes,
 * told so, wake no one until then. Once a read finds nothing, they wake it again; a record whose
 * probe still saw the last promise is read at one more interval. */
static uint32_t bpf_queue_poll_after_us(struct plexon_queue *q)
{
	struct ebpf_backend *b = backend_of(q);
	__u64 *until;
	struct timespec now;

	if (b == NULL || b->wakeup_interval_ns == 0 || b->bss == NULL)
		return 0;
	until = &b->bss->reader_polls_until_ns;
	if (b->polled == 0) {
		__atomic_store_n(until, 0, __ATOMIC_SEQ_CST);
		if (!ebpf_ring_pending(&b->ring))
			return 0;
	}
	b->polled = 0;
	if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
		return 0;
	/* Twice the interval, so that a reader a little late is not woken as well. */
	__atomic_store_n(until,
			 (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec +
				 2 * b->wakeup_interval_ns,
			 __ATOMIC_RELAXED);
	return (uint32_t)((b->wakeup_interval_ns + 999) / 1000);
}

/* The per-CPU ring counters, in an array of b->ncpu the caller frees; NULL on failure. */
static struct ebpf_event_stats *ring_stats_read(struct ebpf_backend *b)
{
	struct ebpf_event_stats *per;
	uint32_t zero = 0;

	per = calloc((size_t)b->ncpu, sizeof(*per));
	if (per == NULL) {
		pwarn("calloc");
		return NULL;
	}
	if (bpf_map_lookup_elem(b->stats_fd, &zero, per) != 0) {
		pwarn("bpf_map__lookup_elem");
		free(per);
		return NULL;
	}
	return per;
}

/* The ring counters summed over the CPUs; either pointer may be NULL. */
static int ring_counts(struct ebpf_backend *b, uint64_t *sent, uint64_t *lost)
{
	struct ebpf_event_stats *per = ring_stats_read(b);
	uint64_t s = 0, l = 0;

	if (per == NULL)
		return -1;
	for (int i = 0; i < b->ncpu; i++) {
		s += per[i].sent;
		l += per[i].lost;
	}
	free(per);
	if (sent != NULL)
		*sent = s;
	if (lost != NULL)
		*lost = l;
	return 0;
}

static int bpf_queue_update_stats(struct plexon_queue *q)
{
	struct ebpf_backend *b = backend_of(q);
	uint64_t lost;

	if (ring_counts(b, NULL, &lost) != 0)
		return -1;
	/* stats.lost also holds what the core dropped; add only the kernel's growth */
	q->stats.lost += lost - b->kernel_lost;
	b->kernel_lost = lost;
	return 0;
}

int ebpf_backend_counts(struct plexon_queue *q, uint64_t *sent, uint64_t *lost)
{
	struct ebpf_backend *b = backend_of(q);

	if (b == NULL) {
		errno = EINVAL;
		return -1;
	}
	return ring_counts(b, sent, lost);
}

static int trust_add(struct plexon_queue *q, int32_t pid)
{
	uint32_t key = (uint32_t)pid, one = 1;

	return bpf_map_update_elem(backend_of(q)->trusted_fd, &key, &one, BPF_ANY);
}

static int trust_clear(struct plexon_queue *q)
{
	int fd = backend_of(q)->trusted_fd;
	uint32_t key;

	while (bpf_map_get_next_key(fd, NULL, &key) == 0)
		if (bpf_map_delete_elem(fd, &key) != 0)
			return -1;
	return 0;
}

static void trust_forget(struct plexon_queue *q, uint32_t pid)
{
	struct ebpf_backend *b = backend_of(q);

	if (b != NULL)
		bpf_map_delete_elem(b->trusted_fd, &pid);
}

int ebpf_backend_is_trusted(struct plexon_queue *q, uint32_t pid)
{
	struct ebpf_backend *b = backend_of(q);
	uint32_t value;

	return b != NULL && bpf_map_lookup_elem(b->trusted_fd, &pid, &value) == 0;
}

static const struct plexon_queue_ops bpf_ops = {be_ebpf_open, bpf_queue_populate,
						bpf_queue_update_stats, bpf_queue_close,
						bpf_queue_poll_after_us};
static const struct plexon_trust_ops bpf_trust_ops = {trust_add, trust_clear, trust_forget};

/* ---- opening ---- */

/* A thousandth of the hold (1 ms for the default second): a longer sleep gave no faster exec,
 * and its bursts of the whole host's records in the reader delayed the next one. */
uint64_t ebpf_ring_wakeup_interval_ns(uint32_t hold_ms)
{
	return (uint64_t)hold_ms * 1000u;
}

uint32_t ebpf_ringbuf_size(int ncpus)
{
	uint64_t want = (uint64_t)ncpus * 512 * 1024, size = 1;

	while (size < want)
		size <<= 1;
	if (size < 4194304)
		size = 4194304;
	if (size > 67108864)
		size = 67108864;
	return (uint32_t)size;
}

int cgroup2_open_fd(void)
{
	char *mounts, *line, *save = NULL;
	size_t size;
	int fd = -1;

	mounts = load_file_path_nostat("/proc/mounts", &size);
	if (mounts == NULL) {
		pwarn("load_file_path_nostat /proc/mounts");
		return -1;
	}
	for (line = strtok_r(mounts, "\n", &save); line != NULL; line = strtok_r(NULL, "\n", &save)) {
		char *fsave = NULL, *dev = strtok_r(line, " \t", &fsave);
		char *dir = dev != NULL ? strtok_r(NULL, " \t", &fsave) : NULL;
		char *type = dir != NULL ? strtok_r(NULL, " \t", &fsave) : NULL;

		if (type != NULL && strcmp(type, "cgroup2") == 0) {
			fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			break;
		}
	}
	free(mounts);
	if (fd == -1 && line == NULL)
		errno = ENOENT;
	return fd;
}

static int prog_is_cgroup(const struct bpf_program *p)
{
	switch (bpf_program__type(p)) {
	case BPF_PROG_TYPE_CGROUP_SKB:
	case BPF_PROG_TYPE_CGROUP_SOCK:
	case BPF_PROG_TYPE_CGROUP_DEVICE:
	case BPF_PROG_TYPE_CGROUP_SOCK_ADDR:
	case BPF_PROG_TYPE_CGROUP_SYSCTL:
	case BPF_PROG_TYPE_CGROUP_SOCKOPT:
		return 1;
	default:
		return 0;
	}
}

static int relocate_param(struct bpf_probes *s, const struct btf *btf, const char *func,
			  const char *param, volatile const uint32_t *slot)
{
	int v = btf_index_of_param(btf, func, param);

	if (v < 0) {
		pwarnx("can't relocate parameter %s on function %s", param, func);
		return -1;
	}
	(void)s;
	*(volatile uint32_t *)slot = (uint32_t)v;
	return 0;
}

static int relocate_ret(const struct btf *btf, const char *func, volatile const uint32_t *slot)
{
	int v = btf_number_of_params(btf, func);

	if (v < 0) {
		pwarnx("can't relocate return for %s", func);
		return -1;
	}
	*(volatile uint32_t *)slot = (uint32_t)v;
	return 0;
}

static int relocate(struct plexon_queue *q, struct bpf_probes *s, const struct btf *btf)
{
	struct bpf_probes__rodata *ro = s->rodata;
	long off = btf_root_offset(btf, "iov_iter.__iov", 0);

	if (off >= 0)
		*(volatile uint32_t *)&ro->off__iov_iter____iov__ = (uint32_t)off;
	if ((q->flags & PLEXON_QF_SOCK) && relocate_ret(btf, "inet_csk_accept",
							&ro->ret__inet_csk_accept__) != 0)
		return -1;
	if (!(q->flags & PLEXON_QF_FILE))
		return 0;
	if (relocate_param(s, btf, "vfs_unlink", "dentry", &ro->arg__vfs_unlink__dentry__) != 0 ||
	    relocate_ret(btf, "vfs_unlink", &ro->ret__vfs_unlink__) != 0 ||
	    relocate_ret(btf, "vfs_rename", &ro->ret__vfs_rename__) != 0 ||
	    relocate_param(s, btf, "do_truncate", "filp", &ro->arg__do_truncate__filp__) != 0 ||
	    relocate_ret(btf, "do_truncate", &ro->ret__do_truncate__) != 0)
		return -1;
	if (btf_index_of_param(btf, "vfs_rename", "rd") >= 0) {
		*(volatile uint8_t *)&ro->exists__vfs_rename__rd__ = 1;
		return 0;
	}
	if (relocate_param(s, btf, "vfs_rename", "old_dentry",
			   &ro->arg__vfs_rename__old_dentry__) != 0 ||
	    relocate_param(s, btf, "vfs_rename", "new_dentry",
			   &ro->arg__vfs_rename__new_dentry__) != 0)
		return -1;
	return 0;
}

/* The tracepoint set's system call hooks run from one program per tracepoint: a chosen hook sets
 * its bit and turns that program on. */
static const struct {
	const char *prog;
	uint32_t bit;
	const char *runner;
} syscall_hooks[] = {
	{"tp_btf__sys_enter_file", EBPF_SYSCALL_HOOK_ENTER_FILE, "tp_btf__sys_enter"},
	{"tp_btf__sys_enter_process", EBPF_SYSCALL_HOOK_ENTER_PROCESS, "tp_btf__sys_enter"},
	{"tp_btf__sys_enter_ptrace", EBPF_SYSCALL_HOOK_ENTER_PTRACE, "tp_btf__sys_enter"},
	{"tp_btf__sys_enter_shm", EBPF_SYSCALL_HOOK_ENTER_SHM, "tp_btf__sys_enter"},
	{"tp_btf__sys_enter_mprotect", EBPF_SYSCALL_HOOK_ENTER_MPROTECT, "tp_btf__sys_enter"},
	{"tp_btf__sys_exit_file", EBPF_SYSCALL_HOOK_EXIT_FILE, "tp_btf__sys_exit"},
	{"tp_btf__sys_exit_process", EBPF_SYSCALL_HOOK_EXIT_PROCESS, "tp_btf__sys_exit"},
	{"tp_btf__sys_exit_network", EBPF_SYSCALL_HOOK_EXIT_NETWORK, "tp_btf__sys_exit"},
	{"tp_btf__sys_exit_shm", EBPF_SYSCALL_HOOK_EXIT_SHM, "tp_btf__sys_exit"},
	{"tp_btf__sys_exit_tty", EBPF_SYSCALL_HOOK_EXIT_TTY, "tp_btf__sys_exit"},
	{"tp_btf__sys_exit_getpid", EBPF_SYSCALL_HOOK_EXIT_GETPID, "tp_btf__sys_exit"},
};

/* 1 when P is a system call hook, now turned on through its runner. */
static int syscall_hook_enable(struct bpf_probes *s, struct bpf_program *p)
{
	volatile uint32_t *bits = (volatile uint32_t *)&s->rodata->syscall_hooks;
	const char *name = bpf_program__name(p);

	for (size_t i = 0; i < sizeof(syscall_hooks) / sizeof(syscall_hooks[0]); i++) {
		struct bpf_program *runner;

		if (strcmp(name, syscall_hooks[i].prog) != 0)
			continue;
		runner = bpf_object__find_program_by_name(s->obj, syscall_hooks[i].runner);
		if (runner == NULL)
			return 0;
		*bits |= syscall_hooks[i].bit;
		bpf_program__set_autoload(runner, true);
		return 1;
	}
	return 0;
}

/* Turns on the programs of one class for SET; 1 when the class is left out, -1 when a
 * required class cannot be served. */
static int class_enable(const struct prog_class *c, int set, struct bpf_probes *s,
			const struct btf *btf)
{
	struct bpf_program *chosen[32];
	size_t n = 0;

	if (c->n == 0) {
		pwarnx("%s events have no probe in this build, left out", c->name);
		return 1;
	}
	for (size_t i = 0; i < c->n; i++) {
		const char *name = c->choices[i].progs[set];
		struct bpf_program *p;

		if (name == NULL || (c->choices[i].when != NULL && !c->choices[i].when(btf)))
			continue;
		p = bpf_object__find_program_by_name(s->obj, name);
		if (p == NULL || !ebpf_attach_point_exists(btf, bpf_program__section_name(p))) {
			if (c->flag == 0) {
				pwarnx("%s set: no attach point for %s", set_names[set], name);
				errno = ENOENT;
				return -1;
			}
			pwarnx("%s events left out: the kernel has no attach point for %s", c->name,
			       name);
			return 1;
		}
		if (n < sizeof(chosen) / sizeof(chosen[0]))
			chosen[n++] = p;
	}
	for (size_t i = 0; i < n; i++)
		if (!syscall_hook_enable(s, chosen[i]))
			bpf_program__set_autoload(chosen[i], true);
	return 0;
}

static int freeze_probe(void)
{
	LIBBPF_OPTS(bpf_map_create_opts, opts, .map_flags = BPF_F_RDONLY_PROG);
	int fd = bpf_map_create(BPF_MAP_TYPE_HASH, "plexon_probe", 4, 4, 1, &opts);
	int frozen;

	if (fd < 0) {
		if (errno != EINVAL)
			pwarn("bpf_map_create BPF_F_RDONLY_PROG probe");
		pdebugx("kernel lacks BPF_F_RDONLY_PROG, trusted map stays writable by BPF programs");
		return -1;
	}
	frozen = bpf_map_freeze(fd);
	if (frozen != 0 && errno != EINVAL)
		pwarn("bpf_map_freeze probe");
	close(fd);
	return frozen == 0 ? 1 : 0;
}

static void raise_memlock(void)
{
	struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};

	if (setrlimit(RLIMIT_MEMLOCK, &rl) == 0)
		return;
	if (getrlimit(RLIMIT_MEMLOCK, &rl) == 0) {
		rl.rlim_cur = rl.rlim_max;
		if (setrlimit(RLIMIT_MEMLOCK, &rl) == 0)
			return;
	}
	pwarn("setrlimit RLIMIT_MEMLOCK");
}

/* The maps still read or written once the object is closed. */
static int keep_maps(struct ebpf_backend *b)
{
	size_t page;
	void *bss;

	b->ring_fd = plexon_map_fd_dup(b->skel->maps.ringbuf, 0, 0);
	if (b->ring_fd == -1)
		return -1;
	b->stats_fd = plexon_map_fd_dup(b->skel->maps.ringbuf_stats, sizeof(uint32_t),
					sizeof(struct ebpf_event_stats));
	if (b->stats_fd == -1)
		return -1;
	b->trusted_fd = plexon_map_fd_dup(b->skel->maps.norvane_ebpf_events_trusted_pids,
					  sizeof(uint32_t), sizeof(uint32_t));
	if (b->trusted_fd == -1)
		return -1;
	page = (size_t)sysconf(_SC_PAGESIZE);
	b->bss_size = (sizeof(*b->bss) + page - 1) / page * page;
	bss = mmap(NULL, b->bss_size, PROT_READ | PROT_WRITE, MAP_SHARED,
		   bpf_map__fd(b->skel->maps.bss), 0);
	if (bss == MAP_FAILED) {
		pwarn("mmap of the probes' globals");
		return -1;
	}
	b->bss = bss;
	return 0;
}

#define FAIL(...)                      \
	do {                           \
		pwarn(__VA_ARGS__);    \
		goto fail;             \
	} while (0)

int bpf_queue_open1(struct plexon_queue *q, int set)
{
	LIBBPF_OPTS(bpf_object_open_opts, oopts);
	const char *btf_path = getenv("PLEXON_BTF_PATH");
	struct ebpf_backend *b;
	struct bpf_program *p;
	struct bpf_map *m;
	struct btf *btf = NULL;
	int ncpu, freeze = -1, cgfd = -1, saved;
	uint32_t ringsz;

	plexon_libbpf_print_install();
	b = calloc(1, sizeof(*b));
	if (b == NULL)
		return -1;
	b->ring.fd = -1;
	b->ring_fd = -1;
	b->stats_fd = -1;
	b->trusted_fd = -1;
	b->set = set;
	if (btf_path != NULL && btf_path[0] != '\0')
		oopts.btf_custom_path = btf_path;
	b->skel = bpf_probes__open_opts(&oopts);
	if (b->skel == NULL)
		FAIL("bpf_probes__open");
	btf = btf__load_vmlinux_btf();
	if (btf == NULL)
		FAIL("btf__load_vmlinux_btf");

	*(volatile uint32_t *)&b->skel->rodata->consumer_pid = (uint32_t)getpid();
	/* Records wait for the hold time in the queue: a wake-up per record drains nothing sooner. A
	 * bypass queue hands each record out as it comes. */
	if (!(q->flags & PLEXON_QF_BYPASS)) {
		b->wakeup_interval_ns = ebpf_ring_wakeup_interval_ns(q->hold_time);
		*(volatile __u64 *)&b->skel->rodata->ring_wakeup_interval_ns = b->wakeup_interval_ns;
	}
	bpf_object__for_each_program(p, b->skel->obj) {
		bpf_program__set_autoload(p, false);
		if (plexon_verbosity() > 1)
			bpf_program__set_log_level(p, 1);
	}
	if (q->flags & PLEXON_QF_DNS) {
		cgfd = cgroup2_open_fd();
		if (cgfd == -1)
			pwarn("open cgroup: dns events left out");
	}
	for (size_t i = 0; i < sizeof(classes) / sizeof(classes[0]); i++) {
		const struct prog_class *c = &classes[i];
		int rc;

		if (c->flag != 0 && !(q->flags & c->flag))
			continue;
		if (c->flag == PLEXON_QF_DNS && cgfd == -1)
			continue;
		rc = class_enable(c, set, b->skel, btf);
		if (rc < 0)
			goto fail;
		if (rc > 0 && c->flag == PLEXON_QF_DNS) {
			close(cgfd);
			cgfd = -1;
		}
	}
	if (relocate(q, b->skel, btf) != 0) {
		errno = ENOENT;
		goto fail;
	}
	if (q->flags & PLEXON_QF_MPROTECT) {
		*(volatile uint8_t *)&b->skel->rodata->mprotect_enabled = 1;
		if (bpf_map__set_max_entries(b->skel->maps.mprotect_seen, 16384) != 0)
			FAIL("bpf_map__set_max_entries mprotect_seen");
		if (bpf_map__set_max_entries(b->skel->maps.mprotect_file_seen, 16384) != 0)
			FAIL("bpf_map__set_max_entries mprotect_file_seen");
	} else {
		if (bpf_map__set_autocreate(b->skel->maps.mprotect_seen, false) != 0)
			FAIL("bpf_map__set_autocreate mprotect_seen");
		if (bpf_map__set_autocreate(b->skel->maps.mprotect_file_seen, false) != 0)
			FAIL("bpf_map__set_autocreate mprotect_file_seen");
	}
	raise_memlock();
	freeze = freeze_probe();
	if (freeze >= 0) {
		if (bpf_map__set_map_flags(b->skel->maps.norvane_ebpf_events_trusted_pids,
					   bpf_map__map_flags(b->skel->maps.norvane_ebpf_events_trusted_pids) |
						   BPF_F_RDONLY_PROG) != 0)
			FAIL("bpf_map__set_map_flags trusted_pids");
		if (bpf_map__set_map_flags(b->skel->maps.norvane_ebpf_events_init_buffer,
					   bpf_map__map_flags(b->skel->maps.norvane_ebpf_events_init_buffer) |
						   BPF_F_RDONLY_PROG) != 0)
			FAIL("bpf_map__set_map_flags init_buffer");
	}
	ncpu = libbpf_num_possible_cpus();
	if (ncpu < 1) {
		pwarnx("bad libbpf_num_possible_cpus: %d", ncpu);
		errno = EINVAL;
		goto fail;
	}
	b->ncpu = ncpu;
	if (bpf_map__set_max_entries(b->skel->maps.event_buffer_map, (uint32_t)ncpu) != 0)
		FAIL("bpf_map__set_max_entries event_buffer_map");
	ringsz = ebpf_ringbuf_size(ncpu);
	if (bpf_map__set_max_entries(b->skel->maps.ringbuf, ringsz) != 0)
		FAIL("bpf_map__set_max_entries ringbuf");
	pdebugx("eBPF ringbuf size %u bytes (%d cpus)", ringsz, ncpu);

	if (bpf_probes__load(b->skel) != 0)
		FAIL("bpf_probes__load");
	if (freeze > 0) {
		bpf_object__for_each_map(m, b->skel->obj) {
			if (m == b->skel->maps.norvane_ebpf_events_trusted_pids ||
			    m == b->skel->maps.ringbuf || bpf_map__is_internal(m) ||
			    bpf_map__fd(m) < 0)
				continue;
			if (bpf_map_freeze(bpf_map__fd(m)) != 0)
				pwarn("bpf_map_freeze %s, map stays writable from userspace",
				      bpf_map__name(m));
		}
	} else {
		pdebugx("kernel lacks BPF_MAP_FREEZE, state maps stay writable from userspace");
	}
	if (cgfd != -1) {
		bpf_object__for_each_program(p, b->skel->obj) {
			struct bpf_link *link;

			if (!bpf_program__autoload(p) || !prog_is_cgroup(p))
				continue;
			link = bpf_program__attach_cgroup(p, cgfd);
			if (link == NULL)
				FAIL("bpf_program__attach_cgroup %s", bpf_program__name(p));
			for (int i = 0; i < b->skel->skeleton->prog_cnt; i++)
				if (*b->skel->skeleton->progs[i].prog == p)
					*b->skel->skeleton->progs[i].link = link;
		}
		close(cgfd);
		cgfd = -1;
	}
	if (bpf_probes__attach(b->skel) != 0)
		FAIL("bpf_probes__attach");
	if (keep_maps(b) != 0)
		goto fail;
	if (ebpf_ring_open(&b->ring, b->ring_fd, ringsz) != 0)
		FAIL("ring_buffer__new");
	if (queue_epoll_add(q, b->ring.fd) != 0)
		FAIL("epoll_ctl");
	b->ring_in_epoll = 1;
	/* libbpf keeps every program's instructions, the BTF and the relocations while the object
	 * lives, about 2 MB; the links hold the programs in the kernel. The skeleton's destroy then
	 * destroys the links and closes no object. */
	bpf_object__close(b->skel->obj);
	b->skel->obj = NULL;
	btf__free(btf);
	q->backend = b;
	q->ops = &bpf_ops;
	q->trust = &bpf_trust_ops;
	q->stats.backend = PLEXON_QF_EBPF;
	return 0;
fail:
	saved = errno;
	if (cgfd != -1)
		close(cgfd);
	btf__free(btf);
	destroy(q, b);
	errno = saved != 0 ? saved : EINVAL;
	return -1;
}

int be_ebpf_open(struct plexon_queue *q)
{
	if (!(q->flags & PLEXON_QF_EBPF)) {
		errno = EOPNOTSUPP;
		return -1;
	}
	if (bpf_queue_open1(q, SET_FENTRY) == 0)
		return 0;
	pwarnx("bpf_queue_open failed with fentry, trying kprobe");
	if (bpf_queue_open1(q, SET_KPROBE) == 0)
		return 0;
	pwarnx("bpf_queue_open failed with kprobe, trying tracepoints");
	return bpf_queue_open1(q, SET_TRACEPOINT);
}

int ebpf_backend_set(const struct plexon_queue *q)
{
	const struct ebpf_backend *b = q->backend;

	return b != NULL ? b->set : -1;
}

/* Process programs: fork, exec, exit, sessions and credentials, getpid, module loads, ptrace,
 * shared memory and memfd. Each body is shared by the fentry, kprobe and tracepoint sets. */
#include "common.h"
#include "syscalls.h"

static __always_inline void process_common(struct ebpf_pid_info *pids, struct ebpf_cred_info *creds,
					   struct ebpf_tty_dev *ctty, char *comm,
					   struct ebpf_namespace_info *ns,
					   const struct task_struct *task)
{
	pid_info_fill(pids, task);
	cred_info_fill(creds, BPF_CORE_READ(task, real_cred));
	ctty_fill(ctty, task);
	comm_fill(comm, task);
	ns_fill(ns, task);
}

static __always_inline void fork_body(const struct task_struct *parent,
				      const struct task_struct *child)
{
	struct ebpf_process_fork_event *ev;

	if (BPF_CORE_READ(child, pid) != BPF_CORE_READ(child, tgid) || is_kernel_thread(child))
		return;
	ev = event_buffer_get(sizeof(*ev));
	if (ev == NULL)
		return;
	event_header(ev, EBPF_EVENT_PROCESS_FORK);
	pid_info_fill(&ev->parent_pids, parent);
	pid_info_fill(&ev->child_pids, child);
	cred_info_fill(&ev->creds, BPF_CORE_READ(parent, real_cred));
	ctty_fill(&ev->ctty, child);
	comm_fill(ev->comm, child);
	ns_fill(&ev->ns, child);
	vl_add_cgroup(&ev->vl_fields, child);
	vl_add_cwd(&ev->vl_fields, child);
	event_output(ev, sizeof(*ev) + ev->vl_fields.size);
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(sched_process_fork, struct task_struct *parent, struct task_struct *child)
{
	preempt_off();
	fork_body(parent, child);
	preempt_on();
	return 0;
}

static __always_inline int name_is_memfd(const char *name)
{
	char buf[8] = {};

	bpf_probe_read_kernel_str(buf, sizeof(buf), name);
	return buf[0] == 'm' && buf[1] == 'e' && buf[2] == 'm' && buf[3] == 'f' && buf[4] == 'd' &&
	       buf[5] == ':';
}

static __always_inline void exec_body(const struct task_struct *task,
				      const struct linux_binprm *bprm)
{
	struct ebpf_process_exec_event *ev;
	struct file *file;
	struct inode *ino;
	struct mm_struct *mm;
	__u16 mode;

	if (bprm == NULL || is_kernel_thread(task))
		return;
	if (mprotect_enabled) {
		__u32 tgid = BPF_CORE_READ(task, tgid);

		bpf_map_delete_elem(&mprotect_seen, &tgid);
	}
	ev = event_buffer_get(sizeof(*ev));
	if (ev == NULL)
		return;
	event_header(ev, EBPF_EVENT_PROCESS_EXEC);
	process_common(&ev->pids, &ev->creds, &ev->ctty, ev->comm, &ev->ns, task);
	file = BPF_CORE_READ(bprm, file);
	ino = BPF_CORE_READ(file, f_inode);
	ev->inode_nlink = BPF_CORE_READ(ino, i_nlink);
	mode = BPF_CORE_READ(ino, i_mode);
	if (mode & S_ISUID)
		ev->flags |= EXEC_F_SETUID;
	if (mode & S_ISGID)
		ev->flags |= EXEC_F_SETGID;
	if (name_is_memfd((const char *)BPF_CORE_READ(file, f_path.dentry, d_name.name)))
		ev->flags |= EXEC_F_MEMFD;
	mm = BPF_CORE_READ(task, mm);
	vl_add_cgroup(&ev->vl_fields, task);
	vl_add_user_area(&ev->vl_fields, EBPF_VL_FIELD_ARGV, BPF_CORE_READ(mm, arg_start),
			 BPF_CORE_READ(mm, arg_end), EBPF_ARGV_MAX);
	vl_add_user_area(&ev->vl_fields, EBPF_VL_FIELD_ENV, BPF_CORE_READ(mm, env_start),
			 BPF_CORE_READ(mm, env_end), EBPF_ENV_MAX);
	vl_add_cwd(&ev->vl_fields, task);
	vl_add_file_path(&ev->vl_fields, EBPF_VL_FIELD_FILENAME, file, task);
	event_output(ev, sizeof(*ev) + ev->vl_fields.size);
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(sched_process_exec, struct task_struct *task, pid_t old_pid,
	     struct linux_binprm *bprm)
{
	preempt_off();
	exec_body(task, bprm);
	preempt_on();
	return 0;
}

static __always_inline void exit_body(const struct task_struct *task)
{
	struct ebpf_process_exit_event *ev;

	if (is_kernel_thread(task))
		return;
	if (mprotect_enabled) {
		__u32 tgid = BPF_CORE_READ(task, tgid);

		bpf_map_delete_elem(&mprotect_seen, &tgid);
	}
	ev = event_buffer_get(sizeof(*ev));
	if (ev == NULL)
		return;
	event_header(ev, EBPF_EVENT_PROCESS_EXIT);
	process_common(&ev->pids, &ev->creds, &ev->ctty, ev->comm, &ev->ns, task);
	ev->exit_code = (BPF_CORE_READ(task, exit_code) >> 8) & 0xff;
	vl_add_cgroup(&ev->vl_fields, task);
	event_output(ev, sizeof(*ev) + ev->vl_fields.size);
}

/* Called with ON_EXIT set once the last thread of a group leaves. */
TWIN_ENTRY(disassociate_ctty, int, on_exit,
	   if (on_exit) exit_body(bpf_get_current_task_btf()))

/* The last thread of a group leaves the signal structure with no live threads. */
SEC("tp_btf/sched_process_exit")
int BPF_PROG(tp_btf__sched_process_exit, struct task_struct *task)
{
	if (BPF_CORE_READ(task, signal, live.counter) != 0)
		return 0;
	preempt_off();
	exit_body(task);
	preempt_on();
	return 0;
}

static __always_inline void setsid_body(__u64 type, long ret)
{
	struct task_struct *task = bpf_get_current_task_btf();
	struct ebpf_process_setsid_event *ev;

	if (ret < 0 || is_kernel_thread(task))
		return;
	ev = event_buffer_get(sizeof(*ev));
	if (ev == NULL)
		return;
	event_header(ev, type);
	process_common(&ev->pids, &ev->creds, &ev->ctty, ev->comm, &ev->ns, task);
	event_output(ev, sizeof(*ev));
}

SEC("tracepoint/syscalls/sys_exit_setsid")
int tracepoint_syscalls_sys_exit_setsid(struct syscall_trace_exit *ctx)
{
	preempt_off();
	setsid_body(EBPF_EVENT_PROCESS_SETSID, ctx->ret);
	preempt_on();
	return 0;
}

SEC("tracepoint/syscalls/sys_exit_getpid")
int tracepoint_syscalls_sys_exit_getpid(struct syscall_trace_exit *ctx)
{
	preempt_off();
	setsid_body(EBPF_EVENT_PROCESS_GETPID, 0);
	preempt_on();
	return 0;
}

SYSCALL_HOOK(sys_exit, getpid, ret)
{
	if (SYSCALL_NR(regs) != NR_getpid)
		return 0;
	preempt_off();
	setsid_body(EBPF_EVENT_PROCESS_GETPID, 0);
	preempt_on();
	return 0;
}

/* The setuid and setgid records share a shape: four ids after the process blocks, uids first
 * in one and gids first in the other. */
static __always_inline void id_send(__u64 type, __u32 a, __u32 b, __u32 c, __u32 d)
{
	struct task_struct *task = bpf_get_current_task_btf();
	struct ebpf_process_setuid_event *ev = event_buffer_get(sizeof(*ev));

	if (ev == NULL)
		return;
	event_header(ev, type);
	process_common(&ev->pids, &ev->creds, &ev->ctty, ev->comm, &ev->ns, task);
	ev->new_ruid = a;
	ev->new_euid = b;
	ev->new_rgid = c;
	ev->new_egid = d;
	event_output(ev, sizeof(*ev));
}

/* Credentials: OLD holds the real credentials before the change, NEW is the new set. */
static __always_inline void creds_body(const struct ebpf_events_creds_state *old,
				       const struct cred *new)
{
	__u32 uid = BPF_CORE_READ(new, uid.val), euid = BPF_CORE_READ(new, euid.val);
	__u32 gid = BPF_CORE_READ(new, gid.val), egid = BPF_CORE_READ(new, egid.val);

	if (uid != old->uid || euid != old->euid || BPF_CORE_READ(new, suid.val) != old->suid ||
	    BPF_CORE_READ(new, fsuid.val) != old->fsuid)
		id_send(EBPF_EVENT_PROCESS_SETUID, uid, euid, gid, egid);
	if (gid != old->gid || egid != old->egid || BPF_CORE_READ(new, sgid.val) != old->sgid ||
	    BPF_CORE_READ(new, fsgid.val) != old->fsgid)
		id_send(EBPF_EVENT_PROCESS_SETGID, gid, egid, uid, euid);
}

static __always_inline void creds_snapshot(struct ebpf_events_creds_state *s, const struct cred *c)
{
	s->uid = BPF_CORE_READ(c, uid.val);
	s->euid = BPF_CORE_READ(c, euid.val);
	s->suid = BPF_CORE_READ(c, suid.val);
	s->fsuid = BPF_CORE_READ(c, fsuid.val);
	s->gid = BPF_CORE_READ(c, gid.val);
	s->egid = BPF_CORE_READ(c, egid.val);
	s->sgid = BPF_CORE_READ(c, sgid.val);
	s->fsgid = BPF_CORE_READ(c, fsgid.val);
}

static __always_inline void commit_creds_body(const struct cred *new)
{
	struct task_struct *task = bpf_get_current_task_btf();
	struct ebpf_events_creds_state old = {};

	creds_snapshot(&old, BPF_CORE_READ(task, real_cred));
	creds_body(&old, new);
}

TWIN_ENTRY(commit_creds, const struct cred *, new, commit_creds_body(new))

#define SYSCALL_NR_IS(nr, call) ((call) == (nr))

static __always_inline int is_setid_syscall(long call)
{
	return SYSCALL_SETID_NRS(SYSCALL_NR_IS, call);
}

SYSCALL_HOOK(sys_enter, process, nr)
{
	struct ebpf_events_key key = {.pid_tgid = state_key_id(),
				      .op = EBPF_EVENTS_STATE_SYSCALL_CREDS};
	union ebpf_events_state st = {};

	if (!is_setid_syscall(nr))
		return 0;
	creds_snapshot(&st.creds, BPF_CORE_READ(bpf_get_current_task_btf(), real_cred));
	bpf_map_update_elem(&norvane_ebpf_events_state, &key, &st, BPF_ANY);
	return 0;
}

SYSCALL_HOOK(sys_exit, process, ret)
{
	struct ebpf_events_key key = {.pid_tgid = state_key_id(),
				      .op = EBPF_EVENTS_STATE_SYSCALL_CREDS};
	long nr = SYSCALL_NR(regs);
	union ebpf_events_state *st;

	if (nr == NR_setsid) {
		preempt_off();
		setsid_body(EBPF_EVENT_PROCESS_SETSID, ret);
		preempt_on();
		return 0;
	}
	if (!is_setid_syscall(nr))
		return 0;
	st = bpf_map_lookup_elem(&norvane_ebpf_events_state, &key);
	if (st == NULL)
		return 0;
	if (ret == 0) {
		struct ebpf_events_creds_state old = st->creds;

		preempt_off();
		creds_body(&old, BPF_CORE_READ(bpf_get_current_task_btf(), real_cred));
		preempt_on();
	}
	bpf_map_delete_elem(&norvane_ebpf_events_state, &key);
	return 0;
}

/* ---- module loads ---- */

static __always_inline void module_load_body(struct module *mod)
{
	struct task_struct *task;
	struct ebpf_process_load_module_event *ev;
	__u32 tgid, ppid;

	if (is_untraced())
		return;
	task = bpf_get_current_task_btf();
	tgid = BPF_CORE_READ(task, tgid);
	ppid = BPF_CORE_READ(task, group_leader, real_parent, tgid);
	if (is_kernel_thread(task) || tgid == 1 || tgid == 2 || ppid == 1 || ppid == 2)
		return;
	ev = event_buffer_get(sizeof(*ev));
	if (ev == NULL)
		return;
	event_header(ev, EBPF_EVENT_PROCESS_LOAD_MODULE);
	pid_info_fill(&ev->pids, task);
	ev->taints = BPF_CORE_READ(mod, taints);
	vl_add_str_kernel(&ev->vl_fields, EBPF_VL_FIELD_FILENAME,
			  __builtin_preserve_access_index(mod->name), 56);
	vl_add_str_kernel(&ev->vl_fields, EBPF_VL_FIELD_MOD_VERSION, BPF_CORE_READ(mod, version),
			  256);
	vl_add_str_kernel(&ev->vl_fields, EBPF_VL_FIELD_MOD_SRCVERSION,
			  BPF_CORE_READ(mod, srcversion), 256);
	event_output(ev, sizeof(*ev) + ev->vl_fields.size);
}

SEC("tp_btf/module_load")
int BPF_PROG(module_load, struct module *mod)
{
	preempt_off();
	module_load_body(mod);
	preempt_on();
	return 0;
}

/* ---- ptrace ---- */

static __always_inline void ptrace_body(__u32 target_tgid, __u32 target_ppid, long request,
					__u64 addr, __u64 data)
{
	struct task_struct *task = bpf_get_current_task_btf();
	struct ebpf_process_ptrace_event *ev;
	__u32 tgid = BPF_CORE_READ(task, tgid);

	if (is_kernel_thread(task) || target_ppid == tgid || target_tgid == tgid)
		return;
	ev = event_buffer_get(sizeof(*ev));
	if (ev == NULL)
		return;
	event_header(ev, EBPF_EVENT_PROCESS_PTRACE);
	pid_info_fill(&ev->pids, task);
	ev->child_pid = target_tgid;
	ev->request = request;
	ev->addr = addr;
	ev->data = data;
	event_output(ev, sizeof(*ev));
}

SEC("kprobe/arch_ptrace")
int BPF_KPROBE(kprobe__arch_ptrace, struct task_struct *child, long request, unsigned long addr,
	       unsigned long data)
{
	if (is_untraced())
		return 0;
	preempt_off();
	ptrace_body(BPF_CORE_READ(child, tgid), BPF_CORE_READ(child, group_leader, real_parent, tgid),
		    request, addr, data);
	preempt_on();
	return 0;
}

SEC("kprobe/ptrace_attach")
int BPF_KPROBE(kprobe__ptrace_attach, struct task_struct *child, long request, unsigned long addr,
	       unsigned long flags)
{
	if (is_untraced())
		return 0;
	preempt_off();
	ptrace_body(BPF_CORE_READ(child, tgid), BPF_CORE_READ(child, group_leader, real_parent, tgid),
		    request, addr, flags);
	preempt_on();
	return 0;
}

extern struct task_struct *bpf_task_from_pid(s32 pid) __ksym __weak;
extern void bpf_task_release(struct task_struct *p) __ksym __weak;

/* The tracepoint set sees the target only by its pid; the kernel lends the task for the parent
 * test. A request on a pid that names no task is still reported. */
SYSCALL_HOOK(sys_enter, ptrace, nr)
{
	__u32 target = 0, target_ppid = 0;
	struct task_struct *child;
	long request, pid;

	if (nr != NR_ptrace || is_untraced())
		return 0;
	request = SYSCALL_ARG1(regs);
	pid = SYSCALL_ARG2(regs);
	target = pid;
	if (bpf_task_from_pid && bpf_task_release) {
		child = bpf_task_from_pid(pid);
		if (child != NULL) {
			target = BPF_CORE_READ(child, tgid);
			target_ppid = BPF_CORE_READ(child, group_leader, real_parent, tgid);
			bpf_task_release(child);
		}
	}
	preempt_off();
	ptrace_body(target, target_ppid, request, SYSCALL_ARG3(regs), SYSCALL_ARG4(regs));
	preempt_on();
	return 0;
}

/* ---- shared memory and memfd ---- */

static __always_inline void shmget_body(long key, __u64 size, long shmflg)
{
	struct task_struct *task = bpf_get_current_task_btf();
	struct ebpf_process_shmget_event *ev;

	/* The callers have left out the untraced processes. */
	if (is_kernel_thread(task))
		return;
	ev = event_buffer_get(sizeof(*ev));
	if (ev == NULL)
		return;
	event_header(ev, EBPF_EVENT_PROCESS_SHMGET);
	pid_info_fill(&ev->pids, task);
	ev->key = key;
	ev->size = size;
	ev->shmflg = shmflg;
	event_output(ev, sizeof(*ev));
}

SEC("tracepoint/syscalls/sys_enter_shmget")
int tracepoint_syscalls_sys_enter_shmget(struct syscall_trace_enter *ctx)
{
	if (is_untraced())
		return 0;
	preempt_off();
	shmget_body(ctx->args[0], ctx->args[1], ctx->args[2]);
	preempt_on();
	return 0;
}

static __always_inline void memfd_state_store(__u32 flags)
{
	struct ebpf_events_key key;
	union ebpf_events_state st = {};

	/* No state, no record: the file setup that follows finds none. */
	if (is_untraced())
		return;
	key = (struct ebpf_events_key){.pid_tgid = state_key_id(),
				       .op = EBPF_EVENTS_STATE_MEMFD_CREATE};
	st.memfd.flags = flags;
	bpf_map_update_elem(&norvane_ebpf_events_state, &key, &st, BPF_ANY);
}

SEC("ksyscall/memfd_create")
int BPF_KSYSCALL(ksyscall__memfd_create, const char *uname, unsigned int flags)
{
	memfd_state_store(flags);
	return 0;
}

/* NAME is read from kernel memory when USER is 0, from the caller's memory otherwise. */
static __always_inline void memfd_body(const char *name, int user, __u32 flags)
{
	struct task_struct *task = bpf_get_current_task_btf();
	struct ebpf_process_memfd_create_event *ev;
	struct ebpf_varlen_field *f;
	long n;

	/* The callers have left out the untraced processes. */
	if (is_kernel_thread(task))
		return;
	ev = event_buffer_get(sizeof(*ev));
	if (ev == NULL)
		return;
	event_header(ev, EBPF_EVENT_PROCESS_MEMFD_CREATE);
	pid_info_fill(&ev->pids, task);
	ev->flags = flags;
	f = vl_field_start(&ev->vl_fields, EBPF_VL_FIELD_FILENAME);
	if (user) {
		/* The kernel names the file as memfd_create does before setting it up. */
		__builtin_memcpy(f->data, "memfd:", 6);
		n = bpf_probe_read_user_str(&f->data[6], EBPF_PATH_MAX - 6, name);
		if (n > 0)
			n += 6;
	} else {
		n = bpf_probe_read_kernel_str(f->data, EBPF_PATH_MAX, name);
	}
	if (n <= 0)
		return;
	vl_field_end(&ev->vl_fields, f, n);
	event_output(ev, sizeof(*ev) + ev->vl_fields.size);
}

static __always_inline void file_setup_body(const char *name)
{
	struct ebpf_events_key key = {.pid_tgid = state_key_id(),
				      .op = EBPF_EVENTS_STATE_MEMFD_CREATE};
	union ebpf_events_state *st = bpf_map_lookup_elem(&norvane_ebpf_events_state, &key);
	__u32 flags;

	if (st == NULL)
		return;
	flags = st->memfd.flags;
	/* One memfd_create sets up one file: later setups of the thread are not memfds. */
	bpf_map_delete_elem(&norvane_ebpf_events_state, &key);
	if (!is_untraced())
		memfd_body(name, 0, flags);
}

TWIN_ENTRY(shmem_file_setup, const char *, name, file_setup_body(name))
TWIN_ENTRY(hugetlb_file_setup, const char *, name, file_setup_body(name))

/* The tracepoint set: shmget at entry, memfd_create at a successful exit with the name the
 * caller passed. */
SYSCALL_HOOK(sys_enter, shm, nr)
{
	if (nr == NR_shmget && !is_untraced()) {
		preempt_off();
		shmget_body(SYSCALL_ARG1(regs), SYSCALL_ARG2(regs), SYSCALL_ARG3(regs));
		preempt_on();
	}
	return 0;
}

SYSCALL_HOOK(sys_exit, shm, ret)
{
	if (is_consumer() || SYSCALL_NR(regs) != NR_memfd_create || ret < 0 || is_untraced())
		return 0;
	preempt_off();
	memfd_body((const char *)SYSCALL_ARG1(regs), 1, SYSCALL_ARG2(regs));
	preempt_on();
	return 0;
}

/* ---- memory protection changes ---- */

#define VM_PROT_MASK 0x7

static __always_inline int mprotect_seen_before(__u32 tgid, const struct task_struct *task,
						struct inode *ino, __u32 dev, __u64 bit)
{
	if (ino == NULL) {
		__u64 *seen = bpf_map_lookup_elem(&mprotect_seen, &tgid), fresh = bit;

		if (seen == NULL) {
			bpf_map_update_elem(&mprotect_seen, &tgid, &fresh, BPF_NOEXIST);
			return 0;
		}
		if (*seen & bit)
			return 1;
		__sync_fetch_and_or(seen, bit);
		return 0;
	} else {
		const struct task_struct *leader = BPF_CORE_READ(task, group_leader);
		struct mprotect_file_key key = {.tgid = tgid, .dev = dev,
						.inode = BPF_CORE_READ(ino, i_ino)};
		struct mprotect_file_seen now = {.start_time_ns = BPF_CORE_READ(leader, start_boottime),
						 .exec_id = BPF_CORE_READ(leader, self_exec_id),
						 .bits = bit};
		struct mprotect_file_seen *seen = bpf_map_lookup_elem(&mprotect_file_seen, &key);

		if (seen == NULL || seen->start_time_ns != now.start_time_ns ||
		    seen->exec_id != now.exec_id) {
			bpf_map_update_elem(&mprotect_file_seen, &key, &now, BPF_ANY);
			return 0;
		}
		if (seen->bits & bit)
			return 1;
		__sync_fetch_and_or(&seen->bits, bit);
		return 0;
	}
}

static __always_inline void mprotect_body(struct vm_area_struct *vma, unsigned long reqprot,
					  unsigned long prot)
{
	struct task_struct *task = bpf_get_current_task_btf();
	struct ebpf_process_mprotect_event *ev;
	struct file *file;
	struct inode *ino = NULL;
	__u64 prev, bit;
	__u32 dev = 0, tgid = BPF_CORE_READ(task, tgid);

	/* The callers have left out the untraced processes. */
	if (vma == NULL || is_kernel_thread(task))
		return;
	file = BPF_CORE_READ(vma, vm_file);
	if (file != NULL) {
		ino = BPF_CORE_READ(file, f_inode);
		dev = BPF_CORE_READ(ino, i_sb, s_dev);
	}
	prev = BPF_CORE_READ(vma, vm_flags) & VM_PROT_MASK;
	bit = 1ull << (((prev & 7) << 3) | ((prot & 3) << 1) | (file != NULL));
	if (mprotect_seen_before(tgid, task, ino, dev, bit))
		return;
	ev = event_buffer_get(sizeof(*ev));
	if (ev == NULL)
		return;
	event_header(ev, EBPF_EVENT_PROCESS_MPROTECT);
	pid_info_fill(&ev->pids, task);
	ev->vma_start = BPF_CORE_READ(vma, vm_start);
	ev->vma_end = BPF_CORE_READ(vma, vm_end);
	ev->prev_prot = prev;
	ev->req_prot = reqprot;
	ev->effective_prot = prot;
	if (file != NULL) {
		ev->inode = BPF_CORE_READ(ino, i_ino);
		ev->dev_major = dev >> 20;
		ev->dev_minor = dev & 0xfffff;
		ev->file_backed = 1;
		vl_add_file_path(&ev->vl_fields, EBPF_VL_FIELD_PATH, file, task);
	}
	event_output(ev, sizeof(*ev) + ev->vl_fields.size);
}

SEC("fentry/security_file_mprotect")
int BPF_PROG(fentry__security_file_mprotect, struct vm_area_struct *vma, unsigned long reqprot,
	     unsigned long prot)
{
	if (is_untraced())
		return 0;
	preempt_off();
	mprotect_body(vma, reqprot, prot);
	preempt_on();
	return 0;
}

SEC("kprobe/security_file_mprotect")
int BPF_KPROBE(kprobe__security_file_mprotect, struct vm_area_struct *vma,
	       unsigned long reqprot, unsigned long prot)
{
	if (is_untraced())
		return 0;
	preempt_off();
	mprotect_body(vma, reqprot, prot);
	preempt_on();
	return 0;
}

struct mprotect_call {
	unsigned long prot;
};

static long mprotect_vma_found(struct task_struct *task, struct vm_area_struct *vma, void *arg)
{
	struct mprotect_call *c = arg;

	preempt_off();
	mprotect_body(vma, c->prot, c->prot);
	preempt_on();
	return 0;
}

/* The tracepoint set finds the area of the call's start address, as the kernel will. */
SYSCALL_HOOK(sys_enter, mprotect, nr)
{
	struct mprotect_call c;

	if (nr != NR_mprotect || is_untraced())
		return 0;
	c.prot = SYSCALL_ARG3(regs);
	bpf_find_vma(bpf_get_current_task_btf(), SYSCALL_ARG1(regs), mprotect_vma_found, &c, 0);
	return 0;
}

/* ---- terminal output ---- */

#define ECHO_FLAG 0000010

static __always_inline int tty_is_pty_master(const struct tty_struct *tty)
{
	int type_pty = bpf_core_enum_value_exists(enum tty_driver_type, TTY_DRIVER_TYPE_PTY)
			       ? bpf_core_enum_value(enum tty_driver_type, TTY_DRIVER_TYPE_PTY)
			       : 4;
	int master = bpf_core_enum_value_exists(enum tty_driver_subtype, PTY_TYPE_MASTER)
			     ? bpf_core_enum_value(enum tty_driver_subtype, PTY_TYPE_MASTER)
			     : 1;

	return BPF_CORE_READ(tty, driver, type) == type_pty &&
	       BPF_CORE_READ(tty, driver, subtype) == master;
}

/* One record for one user buffer written to TTY; 0 when it was written. */
static __always_inline int tty_write_segment(struct tty_struct *tty, const char *ubuf, __u64 count)
{
	struct task_struct *task = bpf_get_current_task_btf();
	struct ebpf_process_tty_write_event *ev;
	struct ebpf_varlen_field *f;
	__u64 n = count;

	if (n == 0)
		return 0;
	ev = event_buffer_get(sizeof(*ev));
	if (ev == NULL)
		return -1;
	event_header(ev, EBPF_EVENT_PROCESS_TTY_WRITE);
	pid_info_fill(&ev->pids, task);
	ctty_fill(&ev->ctty, task);
	tty_dev_fill(&ev->tty, tty);
	comm_fill(ev->comm, task);
	if (n > EBPF_TTY_OUT_MAX) {
		ev->tty_out_truncated = n - EBPF_TTY_OUT_MAX;
		n = EBPF_TTY_OUT_MAX;
	}
	f = vl_field_start(&ev->vl_fields, EBPF_VL_FIELD_TTY_OUT);
	if (bpf_probe_read_user(f->data, n & (2 * EBPF_TTY_OUT_MAX - 1), ubuf) != 0)
		return -1;
	vl_field_end(&ev->vl_fields, f, n);
	event_output(ev, sizeof(*ev) + ev->vl_fields.size);
	return 0;
}

/* The terminal a write goes to, or null when it is not reported: the consumer's own writes,
 * terminals without numbers, and pseudo-terminal masters whose two sides both lack ECHO. A
 * master write is described by its slave. */
static __always_inline struct tty_struct *tty_written(struct tty_struct *tty)
{
	struct tty_struct *slave;

	if (tty == NULL || (bpf_get_current_pid_tgid() >> 32) == consumer_pid)
		return NULL;
	if (tty_is_pty_master(tty)) {
		slave = BPF_CORE_READ(tty, link);
		if (slave == NULL)
			return NULL;
		if (!(BPF_CORE_READ(tty, termios.c_lflag) & ECHO_FLAG) &&
		    !(BPF_CORE_READ(slave, termios.c_lflag) & ECHO_FLAG))
			return NULL;
		tty = slave;
	}
	if (BPF_CORE_READ(tty, driver, major) == 0 &&
	    BPF_CORE_READ(tty, driver, minor_start) + BPF_CORE_READ(tty, index) == 0)
		return NULL;
	return tty;
}

static __always_inline struct tty_struct *file_tty(const struct file *file)
{
	struct tty_file_private *priv = BPF_CORE_READ(file, private_data);

	return priv != NULL ? BPF_CORE_READ(priv, tty) : NULL;
}

struct iov_iter___old {
	const struct iovec *iov;
} __attribute__((preserve_access_index));

struct tty_segments {
	struct tty_struct *tty;
	const struct iovec *iov;
	__u64 nr;
};

static long tty_segment_step(__u64 i, void *arg)
{
	struct tty_segments *s = arg;
	struct iovec v = {};

	if (i >= s->nr || bpf_probe_read_kernel(&v, sizeof(v), &s->iov[i & 7]) != 0)
		return 1;
	return tty_write_segment(s->tty, v.iov_base, v.iov_len) != 0;
}

static __always_inline void tty_write_iter(const struct kiocb *iocb, const struct iov_iter *from)
{
	struct tty_struct *tty = tty_written(file_tty(BPF_CORE_READ(iocb, ki_filp)));
	struct tty_segments s = {.tty = tty};
	__u8 type;

	if (tty == NULL)
		return;
	type = BPF_CORE_READ(from, iter_type);
	if (type == ITER_UBUF) {
		tty_write_segment(tty, BPF_CORE_READ(from, ubuf), BPF_CORE_READ(from, count));
		return;
	}
	if (type != ITER_IOVEC)
		return;
	if (off__iov_iter____iov__ != 0)
		bpf_probe_read_kernel(&s.iov, sizeof(s.iov), (char *)from + off__iov_iter____iov__);
	else
		s.iov = BPF_CORE_READ((struct iov_iter___old *)from, iov);
	s.nr = BPF_CORE_READ(from, nr_segs);
	bpf_loop(8, tty_segment_step, &s, 0);
}

SEC("fentry/tty_write")
int BPF_PROG(fentry__tty_write, struct kiocb *iocb, struct iov_iter *from)
{
	preempt_off();
	tty_write_iter(iocb, from);
	preempt_on();
	return 0;
}

SEC("kprobe/tty_write")
int BPF_KPROBE(kprobe__tty_write, struct kiocb *iocb, struct iov_iter *from)
{
	preempt_off();
	tty_write_iter(iocb, from);
	preempt_on();
	return 0;
}

static __always_inline void tty_write_old_sig(struct file *file, const char *buf, __u64 count)
{
	struct tty_struct *tty = tty_written(file_tty(file));

	if (tty != NULL)
		tty_write_segment(tty, buf, count);
}

SEC("fentry/tty_write")
int BPF_PROG(fentry__tty_write_old_sig, struct file *file, const char *buf, size_t count)
{
	preempt_off();
	tty_write_old_sig(file, buf, count);
	preempt_on();
	return 0;
}

SEC("kprobe/tty_write")
int BPF_KPROBE(kprobe__tty_write_old_sig, struct file *file, const char *buf, size_t count)
{
	preempt_off();
	tty_write_old_sig(file, buf, count);
	preempt_on();
	return 0;
}

static long tty_user_segment_step(__u64 i, void *arg)
{
	struct tty_segments *s = arg;
	struct iovec v = {};

	if (i >= s->nr || bpf_probe_read_user(&v, sizeof(v), &s->iov[i & 7]) != 0)
		return 1;
	return tty_write_segment(s->tty, v.iov_base, v.iov_len) != 0;
}

/* The tracepoint set sees writes to terminal devices at the system call's return, with the
 * bytes still in the caller's buffer: the console and serial majors and the pseudo-terminals. */
static __always_inline int is_tty_major(__u32 major)
{
	return major == 4 || major == 5 || (major >= 128 && major <= 143);
}

SYSCALL_HOOK(sys_exit, tty, ret)
{
	long nr;
	struct task_struct *task;
	struct tty_struct *tty;
	struct file *file;
	struct inode *ino;

	if (is_consumer())
		return 0;
	nr = SYSCALL_NR(regs);
	if ((nr != NR_write && nr != NR_writev) || ret <= 0)
		return 0;
	task = bpf_get_current_task_btf();
	file = fd_file(task, SYSCALL_ARG1(regs));
	if (file == NULL)
		return 0;
	ino = BPF_CORE_READ(file, f_inode);
	if ((BPF_CORE_READ(ino, i_mode) & S_IFMT) != S_IFCHR ||
	    !is_tty_major(BPF_CORE_READ(ino, i_rdev) >> 20))
		return 0;
	tty = tty_written(file_tty(file));
	if (tty == NULL)
		return 0;
	preempt_off();
	if (nr == NR_write) {
		tty_write_segment(tty, (const char *)SYSCALL_ARG2(regs), ret);
	} else {
		struct tty_segments s = {.tty = tty, .iov = (const struct iovec *)SYSCALL_ARG2(regs),
					 .nr = SYSCALL_ARG3(regs)};

		bpf_loop(8, tty_user_segment_step, &s, 0);
	}
	preempt_on();
	return 0;
}

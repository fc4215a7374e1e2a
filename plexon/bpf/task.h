/* What a task is: ids, credentials, terminal, namespaces and name, read from its structures.
 * Shared by every object that describes tasks. */
#ifndef PLEXON_BPF_TASK_H
#define PLEXON_BPF_TASK_H

#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "ebpf_event_proto.h"

static __always_inline __u32 pid_nr_of(struct pid *pid)
{
	return pid != NULL ? (__u32)BPF_CORE_READ(pid, numbers[0].nr) : 0;
}

static __always_inline void pid_info_fill(struct ebpf_pid_info *pi, const struct task_struct *task)
{
	const struct task_struct *leader = BPF_CORE_READ(task, group_leader);

	pi->start_time_ns = BPF_CORE_READ(leader, start_boottime);
	pi->tid = BPF_CORE_READ(task, pid);
	pi->tgid = BPF_CORE_READ(task, tgid);
	pi->ppid = BPF_CORE_READ(leader, real_parent, tgid);
	pi->pgid = pid_nr_of(BPF_CORE_READ(leader, signal, pids[PIDTYPE_PGID]));
	pi->sid = pid_nr_of(BPF_CORE_READ(leader, signal, pids[PIDTYPE_SID]));
}

static __always_inline __u64 cap_read(const kernel_cap_t *cap)
{
	__u64 v = 0;

	/* The two 32-bit words of older kernels read as one little-endian u64. */
	bpf_probe_read_kernel(&v, sizeof(v), cap);
	return v;
}

static __always_inline void cred_info_fill(struct ebpf_cred_info *ci, const struct cred *c)
{
	ci->ruid = BPF_CORE_READ(c, uid.val);
	ci->rgid = BPF_CORE_READ(c, gid.val);
	ci->euid = BPF_CORE_READ(c, euid.val);
	ci->egid = BPF_CORE_READ(c, egid.val);
	ci->suid = BPF_CORE_READ(c, suid.val);
	ci->sgid = BPF_CORE_READ(c, sgid.val);
	ci->cap_permitted = cap_read(__builtin_preserve_access_index(&c->cap_permitted));
	ci->cap_effective = cap_read(__builtin_preserve_access_index(&c->cap_effective));
}

static __always_inline void tty_dev_fill(struct ebpf_tty_dev *d, const struct tty_struct *tty)
{
	if (tty == NULL)
		return;
	d->major = BPF_CORE_READ(tty, driver, major);
	d->minor = BPF_CORE_READ(tty, driver, minor_start) + BPF_CORE_READ(tty, index);
	d->winsize.rows = BPF_CORE_READ(tty, winsize.ws_row);
	d->winsize.cols = BPF_CORE_READ(tty, winsize.ws_col);
	d->termios.c_iflag = BPF_CORE_READ(tty, termios.c_iflag);
	d->termios.c_oflag = BPF_CORE_READ(tty, termios.c_oflag);
	d->termios.c_lflag = BPF_CORE_READ(tty, termios.c_lflag);
	d->termios.c_cflag = BPF_CORE_READ(tty, termios.c_cflag);
}

static __always_inline void ctty_fill(struct ebpf_tty_dev *d, const struct task_struct *task)
{
	tty_dev_fill(d, BPF_CORE_READ(task, signal, tty));
}

static __always_inline void ns_fill(struct ebpf_namespace_info *ns, const struct task_struct *task)
{
	struct nsproxy *nsp = BPF_CORE_READ(task, nsproxy);
	struct pid *pid = BPF_CORE_READ(task, thread_pid);
	struct upid up = {};
	unsigned int level;

	if (nsp != NULL) {
		ns->uts_inonum = BPF_CORE_READ(nsp, uts_ns, ns.inum);
		ns->ipc_inonum = BPF_CORE_READ(nsp, ipc_ns, ns.inum);
		ns->mnt_inonum = BPF_CORE_READ(nsp, mnt_ns, ns.inum);
		ns->net_inonum = BPF_CORE_READ(nsp, net_ns, ns.inum);
		ns->cgroup_inonum = BPF_CORE_READ(nsp, cgroup_ns, ns.inum);
		ns->time_inonum = BPF_CORE_READ(nsp, time_ns, ns.inum);
	}
	if (pid != NULL) {
		level = BPF_CORE_READ(pid, level);
		bpf_probe_read_kernel(&up, sizeof(up), __builtin_preserve_access_index(&pid->numbers[level & 31]));
		if (up.ns != NULL)
			ns->pid_inonum = BPF_CORE_READ(up.ns, ns.inum);
	}
}

static __always_inline void comm_fill(char *comm, const struct task_struct *task)
{
	bpf_probe_read_kernel_str(comm, 16, __builtin_preserve_access_index(&task->comm));
}

#endif

/* The sarnet evaluation: a task described into per-CPU scratch, matched against the rules in
 * index order, and written out only when the verdict is pass. Every entry point of the sarnet
 * objects runs through these bodies. */
#ifndef PLEXON_BPF_SARNET_H
#define PLEXON_BPF_SARNET_H

#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "sarnet_proto.h"
#include "task.h"

const volatile __u32 rules_active = 0;

struct sarnet_out {
	struct sarnet_task_event head;
	char data[2 * SARNET_PATH_MAX];
};

struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__type(key, __u32);
	__type(value, struct eval);
	__uint(max_entries, 1);
} scratch_eval SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__type(key, __u32);
	__type(value, struct sarnet_out);
	__uint(max_entries, 1);
} scratch_out SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_LPM_TRIE);
	__type(key, struct path_lpm_key);
	__type(value, __u32);
	__uint(max_entries, SARNET_LPM_ENTRIES);
	__uint(map_flags, BPF_F_NO_PREALLOC);
} lpm_path SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_ARRAY);
	__type(key, __u32);
	__type(value, struct sarnet_rule);
	__uint(max_entries, SARNET_MAX_RULES);
} ruleset SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__type(key, __u32);
	__type(value, struct sarnet_rule_pcpu);
	__uint(max_entries, SARNET_MAX_RULES);
} ruleset_pcpu SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_RINGBUF);
	__uint(max_entries, SARNET_RING_SIZE);
} output_ring SEC(".maps");

static __always_inline struct eval *eval_get(void)
{
	__u32 zero = 0;
	struct eval *e = bpf_map_lookup_elem(&scratch_eval, &zero);

	if (e == NULL)
		bpf_printk("no eval");
	return e;
}

/* Fills the task part and marks what every event knows: pid, ppid, uid and gid. */
static __always_inline void sarnet_describe(struct eval *e, const struct task_struct *task)
{
	struct sarnet_task *nt = &e->nt;
	struct ebpf_pid_info pi = {};
	struct ebpf_cred_info ci = {};
	struct ebpf_tty_dev tty = {};
	struct ebpf_namespace_info ns = {};
	const struct cred *c = BPF_CORE_READ(task, cred);

	pid_info_fill(&pi, task);
	cred_info_fill(&ci, c);
	ctty_fill(&tty, task);
	ns_fill(&ns, task);
	__builtin_memset(nt, 0, sizeof(*nt));
	nt->cap_perm = ci.cap_permitted;
	nt->cap_eff = ci.cap_effective;
	nt->start_time_ns = pi.start_time_ns;
	nt->tid = pi.tid;
	nt->pid = pi.tgid;
	nt->ppid = pi.ppid;
	nt->uid = ci.ruid;
	nt->gid = ci.rgid;
	nt->suid = ci.suid;
	nt->sgid = ci.sgid;
	nt->euid = ci.euid;
	nt->egid = ci.egid;
	nt->pgid = pi.pgid;
	nt->sid = pi.sid;
	nt->tty_major = tty.major;
	nt->tty_minor = tty.minor;
	nt->uts_inonum = ns.uts_inonum;
	nt->ipc_inonum = ns.ipc_inonum;
	nt->mnt_inonum = ns.mnt_inonum;
	nt->net_inonum = ns.net_inonum;
	nt->cgroup_inonum = ns.cgroup_inonum;
	nt->time_inonum = ns.time_inonum;
	nt->pid_inonum = ns.pid_inonum;
	nt->exit_code = BPF_CORE_READ(task, exit_code);
	comm_fill(nt->comm, task);
	e->fields = SARNET_RF_PID | SARNET_RF_PPID | SARNET_RF_UID | SARNET_RF_GID;
	e->poison_tag = 0;
	e->exe.full_len = 0;
	e->cwd.full_len = 0;
	e->filepath.full_len = 0;
}

/* The executable's path is in exe.full: mark it known and copy its head into the prefix key. */
static __always_inline void sarnet_exe_known(struct eval *e)
{
	if (e->exe.full_len == 0)
		return;
	e->fields |= SARNET_RF_EXE;
	__builtin_memcpy(e->exe.pre.path, e->exe.full, SARNET_LPM_PATH);
}

static __always_inline int eval_path_match(struct eval_path *p, __u32 number, __u16 code)
{
	__u32 *suffix, len = p->full_len, n;

	p->pre.prefixlen = SARNET_LPM_BITS;
	p->pre.meta = (__u16)(number * 16 + code);
	suffix = bpf_map_lookup_elem(&lpm_path, &p->pre);
	if (suffix == NULL)
		return 0;
	n = *suffix;
	if (n == 0)
		return 1;
	if (n > SARNET_LPM_PATH || n > len || len > SARNET_PATH_MAX)
		return 0;
	p->post.prefixlen = SARNET_LPM_BITS;
	p->post.meta = (__u16)(number * 16 + code + SARNET_META_SUFFIX);
	bpf_probe_read_kernel(p->post.path, n, &p->full[(len - n) & (SARNET_PATH_MAX - 1)]);
	return bpf_map_lookup_elem(&lpm_path, &p->post) != NULL;
}

struct eval_loop {
	struct eval *e;
	__u32 action;
};

static long eval_step(__u64 i, void *arg)
{
	struct eval_loop *l = arg;
	struct eval *e = l->e;
	struct sarnet_rule_pcpu *pc;
	struct sarnet_rule *r;
	__u32 idx = (__u32)i;
	__u64 f;

	if (idx >= rules_active)
		return 1;
	r = bpf_map_lookup_elem(&ruleset, &idx);
	if (r == NULL) {
		bpf_printk("rule not found, this is a bug");
		return 1;
	}
	pc = bpf_map_lookup_elem(&ruleset_pcpu, &idx);
	if (pc == NULL) {
		bpf_printk("rule_pcpu not found, this is a bug");
		return 1;
	}
	pc->evals++;
	f = r->fields;
	if ((f & e->fields) != f)
		return 0;
	if ((f & SARNET_RF_PID) && r->pid != e->nt.pid)
		return 0;
	if ((f & SARNET_RF_PPID) && r->ppid != e->nt.ppid)
		return 0;
	if ((f & SARNET_RF_UID) && r->uid != e->nt.uid)
		return 0;
	if ((f & SARNET_RF_GID) && r->gid != e->nt.gid)
		return 0;
	if ((f & SARNET_RF_SID) && r->sid != e->nt.sid)
		return 0;
	if ((f & SARNET_RF_POISON) && r->poison_tag != e->poison_tag)
		return 0;
	if ((f & SARNET_RF_EXE) && !eval_path_match(&e->exe, r->number, SARNET_META_EXE))
		return 0;
	if ((f & SARNET_RF_FILEPATH) &&
	    !eval_path_match(&e->filepath, r->number, SARNET_META_FILEPATH))
		return 0;
	pc->hits++;
	l->action = r->action;
	return 1;
}

/* The verdict of the rules for the described event: 1 when it passes. */
static __always_inline int sarnet_evaluate(struct eval *e)
{
	struct eval_loop l = {.e = e, .action = SARNET_RA_PASS};

	if (bpf_loop(SARNET_MAX_RULES, eval_step, &l, 0) < 0) {
		bpf_printk("bad bpf_loop");
		return 0;
	}
	return l.action == SARNET_RA_PASS;
}

static __always_inline void sarnet_output(struct eval *e, __u16 kind)
{
	__u32 zero = 0, exe_len = e->exe.full_len, cwd_len = e->cwd.full_len, size;
	struct sarnet_out *out = bpf_map_lookup_elem(&scratch_out, &zero);

	if (out == NULL)
		return;
	if (exe_len > SARNET_PATH_MAX)
		exe_len = SARNET_PATH_MAX;
	if (cwd_len > SARNET_PATH_MAX)
		cwd_len = SARNET_PATH_MAX;
	__builtin_memset(&out->head.ev, 0, sizeof(out->head.ev));
	out->head.ev.kind = kind;
	out->head.ev.ts = bpf_ktime_get_boot_ns();
	__builtin_memcpy(&out->head.nt, &e->nt, sizeof(out->head.nt));
	out->head.nt.vl_exe.off = exe_len ? sizeof(out->head) : 0;
	out->head.nt.vl_exe.len = exe_len;
	out->head.nt.vl_cwd.off = cwd_len ? sizeof(out->head) + exe_len : 0;
	out->head.nt.vl_cwd.len = cwd_len;
	bpf_probe_read_kernel(out->data, exe_len, e->exe.full);
	bpf_probe_read_kernel(&out->data[exe_len], cwd_len, e->cwd.full);
	size = sizeof(out->head) + exe_len + cwd_len;
	if (size > sizeof(*out))
		return;
	if (bpf_ringbuf_output(&output_ring, out, size, 0) != 0) {
		if (kind == SARNET_EXEC)
			bpf_printk("can't output SARNET_EXEC");
		else if (kind == SARNET_FORK)
			bpf_printk("can't output SARNET_FORK");
		else
			bpf_printk("can't output SARNET_EXIT");
	}
}

/* The fork and exit body, the same in every object: the task, no paths. */
static __always_inline int sarnet_on_task(struct task_struct *task, __u16 kind)
{
	struct eval *e = eval_get();

	if (e == NULL)
		return 0;
	sarnet_describe(e, task);
	if (sarnet_evaluate(e))
		sarnet_output(e, kind);
	return 0;
}

#endif

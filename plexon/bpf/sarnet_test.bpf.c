/* The sarnet evaluation behind BTF tracepoints only, for kernels that refuse LSM programs: the
 * same bodies, with paths from our own dentry walk since these programs cannot call d_path. */
#include "path.h"
#include "sarnet.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

static __always_inline void walk_into(struct eval_path *p, struct dentry *de,
				      struct vfsmount *mnt, const struct task_struct *task)
{
	p->full_len = resolve_path(p->full, de, mnt, task);
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(test_exec, struct task_struct *task, pid_t old_pid, struct linux_binprm *bprm)
{
	struct eval *e = eval_get();
	struct file *exe;

	if (e == NULL)
		return 0;
	sarnet_describe(e, task);
	exe = BPF_CORE_READ(bprm, file);
	walk_into(&e->exe, BPF_CORE_READ(exe, f_path.dentry), BPF_CORE_READ(exe, f_path.mnt), task);
	walk_into(&e->cwd, BPF_CORE_READ(task, fs, pwd.dentry), BPF_CORE_READ(task, fs, pwd.mnt),
		  task);
	sarnet_exe_known(e);
	if (sarnet_evaluate(e))
		sarnet_output(e, SARNET_EXEC);
	return 0;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(test_fork, struct task_struct *parent, struct task_struct *child)
{
	return sarnet_on_task(child, SARNET_FORK);
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(test_exit, struct task_struct *task)
{
	return sarnet_on_task(task, SARNET_EXIT);
}

/* The sarnet object: LSM hooks on exec and task creation and BTF tracepoints on fork and exit.
 * The LSM programs never change a verdict; they only decide what is written out. */
#include "sarnet.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

static __always_inline void d_path_into(struct eval_path *p, struct path *path)
{
	long n = bpf_d_path(path, p->full, sizeof(p->full));

	if (n < 0) {
		bpf_printk("d_path failed: %ld", n);
		p->full_len = 0;
		return;
	}
	p->full_len = (__u32)n;
}

static __always_inline void describe_paths(struct eval *e, struct task_struct *task,
					   struct file *exe)
{
	if (exe != NULL)
		d_path_into(&e->exe, (struct path *)__builtin_preserve_access_index(&exe->f_path));
	d_path_into(&e->cwd, __builtin_preserve_access_index(&task->fs->pwd));
	sarnet_exe_known(e);
}

SEC("lsm/bprm_check_security")
int BPF_PROG(bprm_check, struct linux_binprm *bprm, int ret)
{
	struct task_struct *task = bpf_get_current_task_btf();
	struct eval *e = eval_get();

	if (e == NULL)
		return ret;
	sarnet_describe(e, task);
	describe_paths(e, task, bprm->file);
	if (sarnet_evaluate(e))
		sarnet_output(e, SARNET_EXEC);
	return ret;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(sched_process_fork, struct task_struct *parent, struct task_struct *child)
{
	return sarnet_on_task(child, SARNET_FORK);
}

SEC("lsm/task_alloc")
int BPF_PROG(task_alloc, struct task_struct *task, unsigned long clone_flags, int ret)
{
	struct eval *e = eval_get();

	if (e == NULL)
		return ret;
	sarnet_describe(e, task);
	describe_paths(e, task, BPF_CORE_READ(task, mm, exe_file));
	sarnet_evaluate(e);
	return ret;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(sched_exit, struct task_struct *task)
{
	return sarnet_on_task(task, SARNET_EXIT);
}

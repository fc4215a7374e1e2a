/* The event probe object: the maps, the settings and the programs of every class. The classes
 * live in their own sources but build as one unit, since the object linker of this libbpf
 * cannot merge the weak kernel functions that each would declare. */
#include "common.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

#include "process.bpf.c"
#include "file.bpf.c"
#include "network.bpf.c"

/* The tracepoint set's hooks of every class on two programs, entry and exit, whatever the number
 * of classes turned on. */
SEC("tp_btf/sys_enter")
int BPF_PROG(tp_btf__sys_enter, struct pt_regs *regs, long nr)
{
	if (!syscall_nr_hooked(syscall_enter_nrs, nr))
		return 0;
	SYSCALL_HOOK_CALL(sys_enter, file, EBPF_SYSCALL_HOOK_ENTER_FILE, regs, nr);
	SYSCALL_HOOK_CALL(sys_enter, process, EBPF_SYSCALL_HOOK_ENTER_PROCESS, regs, nr);
	SYSCALL_HOOK_CALL(sys_enter, ptrace, EBPF_SYSCALL_HOOK_ENTER_PTRACE, regs, nr);
	SYSCALL_HOOK_CALL(sys_enter, shm, EBPF_SYSCALL_HOOK_ENTER_SHM, regs, nr);
	SYSCALL_HOOK_CALL(sys_enter, mprotect, EBPF_SYSCALL_HOOK_ENTER_MPROTECT, regs, nr);
	return 0;
}

SEC("tp_btf/sys_exit")
int BPF_PROG(tp_btf__sys_exit, struct pt_regs *regs, long ret)
{
	if (!syscall_nr_hooked(syscall_exit_nrs, SYSCALL_NR(regs)))
		return 0;
	SYSCALL_HOOK_CALL(sys_exit, file, EBPF_SYSCALL_HOOK_EXIT_FILE, regs, ret);
	SYSCALL_HOOK_CALL(sys_exit, process, EBPF_SYSCALL_HOOK_EXIT_PROCESS, regs, ret);
	SYSCALL_HOOK_CALL(sys_exit, network, EBPF_SYSCALL_HOOK_EXIT_NETWORK, regs, ret);
	SYSCALL_HOOK_CALL(sys_exit, shm, EBPF_SYSCALL_HOOK_EXIT_SHM, regs, ret);
	SYSCALL_HOOK_CALL(sys_exit, tty, EBPF_SYSCALL_HOOK_EXIT_TTY, regs, ret);
	SYSCALL_HOOK_CALL(sys_exit, getpid, EBPF_SYSCALL_HOOK_EXIT_GETPID, regs, ret);
	return 0;
}

/* System call numbers and arguments for the programs on the raw system call tracepoints. */
#ifndef PLEXON_BPF_SYSCALLS_H
#define PLEXON_BPF_SYSCALLS_H

/* The registers come as a BTF pointer: direct loads, checked by the verifier, spare these
 * programs a helper call on every system call of the host. */
#if defined(__TARGET_ARCH_x86)
#define SYSCALL_NR(regs) ((long)(regs)->orig_ax)
#define SYSCALL_ARG1(regs) ((regs)->di)
#define SYSCALL_ARG2(regs) ((regs)->si)
#define SYSCALL_ARG3(regs) ((regs)->dx)
#define SYSCALL_ARG4(regs) ((regs)->r10)
#define SYSCALL_ARG5(regs) ((regs)->r8)
enum {
	NR_write = 1, NR_open = 2, NR_writev = 20, NR_shmget = 29, NR_getpid = 39,
	NR_connect = 42, NR_accept = 43, NR_truncate = 76, NR_ftruncate = 77, NR_rename = 82,
	NR_creat = 85, NR_unlink = 87, NR_chmod = 90, NR_fchmod = 91, NR_chown = 92,
	NR_fchown = 93, NR_lchown = 94, NR_ptrace = 101, NR_setuid = 105, NR_setgid = 106,
	NR_setsid = 112, NR_setreuid = 113, NR_setregid = 114, NR_setresuid = 117,
	NR_setresgid = 119, NR_setfsuid = 122, NR_setfsgid = 123, NR_openat = 257,
	NR_fchownat = 260, NR_unlinkat = 263, NR_renameat = 264, NR_fchmodat = 268,
	NR_accept4 = 288, NR_renameat2 = 316, NR_memfd_create = 319, NR_openat2 = 437,
	NR_fchmodat2 = 452, NR_mprotect = 10,
};
#elif defined(__TARGET_ARCH_arm64)
#define SYSCALL_NR(regs) ((long)(regs)->syscallno)
#define SYSCALL_ARG1(regs) ((regs)->orig_x0)
#define SYSCALL_ARG2(regs) ((regs)->regs[1])
#define SYSCALL_ARG3(regs) ((regs)->regs[2])
#define SYSCALL_ARG4(regs) ((regs)->regs[3])
#define SYSCALL_ARG5(regs) ((regs)->regs[4])
/* Calls that arm64 lacks get numbers no call has. */
enum {
	NR_write = 64, NR_open = -2, NR_writev = 66, NR_shmget = 194, NR_getpid = 172,
	NR_connect = 203, NR_accept = 202, NR_truncate = 45, NR_ftruncate = 46, NR_rename = -3,
	NR_creat = -4, NR_unlink = -5, NR_chmod = -6, NR_fchmod = 52, NR_chown = -7,
	NR_fchown = 55, NR_lchown = -8, NR_ptrace = 117, NR_setuid = 146, NR_setgid = 144,
	NR_setsid = 157, NR_setreuid = 145, NR_setregid = 143, NR_setresuid = 147,
	NR_setresgid = 149, NR_setfsuid = 151, NR_setfsgid = 152, NR_openat = 56,
	NR_fchownat = 54, NR_unlinkat = 35, NR_renameat = 38, NR_fchmodat = 53,
	NR_accept4 = 242, NR_renameat2 = 276, NR_memfd_create = 279, NR_openat2 = 437,
	NR_fchmodat2 = 452, NR_mprotect = 226,
};
#else
#error "system call numbers for this architecture are missing"
#endif

/* The calls some hook of each tracepoint looks at, as a bit per number: the host's other calls,
 * nearly all of them, leave the program at its first test instead of passing every hook. */
#define SYSCALL_NR_BIT(nr, word) \
	((nr) >= 0 && ((nr) >> 6) == (word) ? 1ULL << ((nr) & 63) : 0ULL)
#define SYSCALL_NR_MASK(list)                                                                  \
	{list(SYSCALL_NR_BIT, 0), list(SYSCALL_NR_BIT, 1), list(SYSCALL_NR_BIT, 2),             \
	 list(SYSCALL_NR_BIT, 3), list(SYSCALL_NR_BIT, 4), list(SYSCALL_NR_BIT, 5),             \
	 list(SYSCALL_NR_BIT, 6), list(SYSCALL_NR_BIT, 7)}
#define SYSCALL_SETID_NRS(bit, w)                                                              \
	bit(NR_setuid, w) | bit(NR_setgid, w) | bit(NR_setreuid, w) | bit(NR_setregid, w) |     \
		bit(NR_setresuid, w) | bit(NR_setresgid, w) | bit(NR_setfsuid, w) |             \
		bit(NR_setfsgid, w)
#define SYSCALL_PATH_NRS(bit, w)                                                               \
	bit(NR_unlink, w) | bit(NR_unlinkat, w) | bit(NR_rename, w) | bit(NR_renameat, w) |     \
		bit(NR_renameat2, w)
#define SYSCALL_ENTER_NRS(bit, w)                                                              \
	SYSCALL_PATH_NRS(bit, w) | SYSCALL_SETID_NRS(bit, w) | bit(NR_ptrace, w) |               \
		bit(NR_shmget, w) | bit(NR_mprotect, w)
#define SYSCALL_EXIT_NRS(bit, w)                                                               \
	SYSCALL_PATH_NRS(bit, w) | SYSCALL_SETID_NRS(bit, w) | bit(NR_open, w) |                 \
		bit(NR_creat, w) | bit(NR_openat, w) | bit(NR_openat2, w) | bit(NR_write, w) |  \
		bit(NR_writev, w) | bit(NR_fchmod, w) | bit(NR_fchown, w) |                     \
		bit(NR_ftruncate, w) | bit(NR_setsid, w) | bit(NR_connect, w) |                 \
		bit(NR_accept, w) | bit(NR_accept4, w) | bit(NR_memfd_create, w) |              \
		bit(NR_getpid, w)

static const __u64 syscall_enter_nrs[8] = SYSCALL_NR_MASK(SYSCALL_ENTER_NRS);
static const __u64 syscall_exit_nrs[8] = SYSCALL_NR_MASK(SYSCALL_EXIT_NRS);

static __always_inline int syscall_nr_hooked(const __u64 *mask, long nr)
{
	if ((unsigned long)nr >= 8 * 64)
		return 0;
	return (mask[nr >> 6] >> (nr & 63)) & 1;
}

/* The hooks that the loader turned on (EBPF_SYSCALL_HOOK_* bits). */
PLEXON_RODATA(__u32, syscall_hooks);

/* A hook on every system call: the program of its own, and the body that the one program per
 * tracepoint calls for the hooks turned on: each program on a tracepoint costs every system call
 * of the host a dispatch of its own. */
#define SYSCALL_HOOK(tp, name, arg)                                       \
	static __noinline int tp##_##name##_hook(struct pt_regs *regs, long arg); \
	SEC("tp_btf/" #tp)                                                \
	int BPF_PROG(tp_btf__##tp##_##name, struct pt_regs *regs, long arg) \
	{                                                                 \
		return tp##_##name##_hook(regs, arg);                     \
	}                                                                 \
	static __noinline int tp##_##name##_hook(struct pt_regs *regs, long arg)

#define SYSCALL_HOOK_CALL(tp, name, bit, regs, arg)                       \
	do {                                                              \
		if (syscall_hooks & (bit))                                \
			tp##_##name##_hook(regs, arg);                    \
	} while (0)

#endif

/* Records and map entries of the sarnet object, shared by its BPF sources and the back end. */
#ifndef PLEXON_SARNET_PROTO_H
#define PLEXON_SARNET_PROTO_H

#ifdef __BPF__
#include "vmlinux.h"
#else
#include <linux/types.h>
#include <stddef.h>
#endif

#ifdef __cplusplus
#define SARNET_ASSERT static_assert
#else
#define SARNET_ASSERT _Static_assert
#endif

#define SARNET_MAX_RULES 1024
#define SARNET_PATH_MAX 4096
#define SARNET_LPM_PATH 250
#define SARNET_LPM_ENTRIES 4096
#define SARNET_RING_SIZE 8388608
/* prefixlen counts the meta word and the path bytes. */
#define SARNET_LPM_BITS (16 + 8 * SARNET_LPM_PATH)

#define SARNET_META_EXE 1
#define SARNET_META_FILEPATH 2
#define SARNET_META_SUFFIX 0x8000

#define SARNET_RF_PID 1
#define SARNET_RF_PPID 2
#define SARNET_RF_UID 4
#define SARNET_RF_GID 8
#define SARNET_RF_SID 16
#define SARNET_RF_COMM 32
#define SARNET_RF_EXE 64
#define SARNET_RF_FILEPATH 128
#define SARNET_RF_POISON 256

#define SARNET_RA_DROP 1
#define SARNET_RA_PASS 2
#define SARNET_RA_POISON 3

enum sarnet_kind {
	SARNET_INVALID = 0,
	SARNET_FORK = 1,
	SARNET_EXEC = 2,
	SARNET_EXIT = 3,
	SARNET_MAX = 4,
};

struct sarnet_event {
	__u16 kind;
	__u16 pad1;
	__u32 pad2;
	__u64 ts;
};

struct sarnet_vl {
	__u32 off;
	__u32 len;
};

struct sarnet_task {
	struct sarnet_vl vl_exe;
	struct sarnet_vl vl_cwd;
	__u64 cap_perm;
	__u64 cap_eff;
	__u64 start_time_ns;
	__u32 tid;
	__u32 pid;
	__u32 ppid;
	__u32 uid;
	__u32 gid;
	__u32 suid;
	__u32 sgid;
	__u32 euid;
	__u32 egid;
	__u32 pgid;
	__u32 sid;
	__u32 tty_major;
	__u32 tty_minor;
	__u32 uts_inonum;
	__u32 ipc_inonum;
	__u32 mnt_inonum;
	__u32 net_inonum;
	__u32 cgroup_inonum;
	__u32 time_inonum;
	__u32 pid_inonum;
	__u32 exit_code;
	__u32 pad0;
	char comm[16];
};

struct sarnet_task_event {
	struct sarnet_event ev;
	struct sarnet_task nt;
};

struct path_lpm_key {
	__u32 prefixlen;
	__u16 meta;
	char path[SARNET_LPM_PATH];
};

struct sarnet_rule {
	__u64 fields;
	__u64 poison_tag;
	__u32 number;
	__u32 pid;
	__u32 ppid;
	__u32 uid;
	__u32 gid;
	__u32 sid;
	__u32 action;
	__u32 pad0;
	char comm[16];
};

struct sarnet_rule_pcpu {
	__u64 hits;
	__u64 evals;
};

struct eval_path {
	char full[SARNET_PATH_MAX];
	__u32 full_len;
	__u32 pad0;
	struct path_lpm_key pre;
	struct path_lpm_key post;
};

struct eval {
	__u64 fields;
	__u64 poison_tag;
	struct sarnet_task nt;
	struct eval_path exe;
	struct eval_path filepath;
	struct eval_path cwd;
};

SARNET_ASSERT(sizeof(struct sarnet_event) == 16, "sarnet_event");
SARNET_ASSERT(sizeof(struct sarnet_task) == 144, "sarnet_task");
SARNET_ASSERT(__builtin_offsetof(struct sarnet_task, tid) == 40, "sarnet_task.tid");
SARNET_ASSERT(__builtin_offsetof(struct sarnet_task, exit_code) == 120, "sarnet_task.exit_code");
SARNET_ASSERT(__builtin_offsetof(struct sarnet_task, comm) == 128, "sarnet_task.comm");
SARNET_ASSERT(sizeof(struct sarnet_task_event) == 160, "sarnet_task_event");
SARNET_ASSERT(sizeof(struct path_lpm_key) == 256, "path_lpm_key");
SARNET_ASSERT(sizeof(struct sarnet_rule) == 64, "sarnet_rule");

#endif

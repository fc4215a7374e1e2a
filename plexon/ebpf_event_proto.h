/* Records of the event probe programs as they lie in the ring buffer, shared by the BPF programs
 * and the user side. Every record is little-endian and packed; the asserts at the end pin each
 * offset, so a change of layout fails the build on both sides. */
#ifndef EBPF_EVENT_PROTO_H
#define EBPF_EVENT_PROTO_H

#ifndef __bpf__
#include <linux/types.h>
#include <stddef.h>
#endif

#define EBPF_PACKED __attribute__((packed))

enum ebpf_event_type {
	EBPF_EVENT_PROCESS_INVALID = 0,
	EBPF_EVENT_PROCESS_FORK = 1,
	EBPF_EVENT_PROCESS_EXEC = 2,
	EBPF_EVENT_PROCESS_EXIT = 4,
	EBPF_EVENT_PROCESS_SETSID = 8,
	EBPF_EVENT_PROCESS_SETUID = 16,
	EBPF_EVENT_PROCESS_SETGID = 32,
	EBPF_EVENT_PROCESS_TTY_WRITE = 64,
	EBPF_EVENT_FILE_DELETE = 128,
	EBPF_EVENT_FILE_CREATE = 256,
	EBPF_EVENT_FILE_RENAME = 512,
	EBPF_EVENT_FILE_MODIFY = 1024,
	EBPF_EVENT_FILE_MEMFD_OPEN = 2048,
	EBPF_EVENT_FILE_SHMEM_OPEN = 4096,
	EBPF_EVENT_NETWORK_CONNECTION_ACCEPTED = 8192,
	EBPF_EVENT_NETWORK_CONNECTION_ATTEMPTED = 16384,
	EBPF_EVENT_NETWORK_CONNECTION_CLOSED = 32768,
	EBPF_EVENT_PROCESS_MEMFD_CREATE = 65536,
	EBPF_EVENT_PROCESS_SHMGET = 131072,
	EBPF_EVENT_PROCESS_PTRACE = 262144,
	EBPF_EVENT_PROCESS_LOAD_MODULE = 524288,
	EBPF_EVENT_NETWORK_DNS_PKT = 1048576,
	EBPF_EVENT_PROCESS_GETPID = 2097152,
	EBPF_EVENT_PROCESS_MPROTECT = 4194304,
};

struct ebpf_event_header {
	__u64 ts;
	__u64 type;
} EBPF_PACKED;

struct ebpf_pid_info {
	__u64 start_time_ns;
	__u32 tid;
	__u32 tgid;
	__u32 ppid;
	__u32 pgid;
	__u32 sid;
} EBPF_PACKED;

struct ebpf_cred_info {
	__u32 ruid;
	__u32 rgid;
	__u32 euid;
	__u32 egid;
	__u32 suid;
	__u32 sgid;
	__u64 cap_permitted;
	__u64 cap_effective;
} EBPF_PACKED;

struct ebpf_tty_winsize {
	__u16 rows;
	__u16 cols;
} EBPF_PACKED;

struct ebpf_tty_termios {
	__u32 c_iflag;
	__u32 c_oflag;
	__u32 c_lflag;
	__u32 c_cflag;
} EBPF_PACKED;

struct ebpf_tty_dev {
	__u16 minor;
	__u16 major;
	struct ebpf_tty_winsize winsize;
	struct ebpf_tty_termios termios;
} EBPF_PACKED;

struct ebpf_namespace_info {
	__u32 uts_inonum;
	__u32 ipc_inonum;
	__u32 mnt_inonum;
	__u32 net_inonum;
	__u32 cgroup_inonum;
	__u32 time_inonum;
	__u32 pid_inonum;
} EBPF_PACKED;

enum ebpf_file_type {
	EBPF_FILE_TYPE_UNKNOWN = 0,
	EBPF_FILE_TYPE_FILE = 1,
	EBPF_FILE_TYPE_DIR = 2,
	EBPF_FILE_TYPE_SYMLINK = 3,
	EBPF_FILE_TYPE_CHARACTER_DEVICE = 4,
	EBPF_FILE_TYPE_BLOCK_DEVICE = 5,
	EBPF_FILE_TYPE_NAMED_PIPE = 6,
	EBPF_FILE_TYPE_SOCKET = 7,
};

struct ebpf_file_info {
	__u32 type;
	__u64 inode;
	__u16 mode;
	__u64 size;
	__u32 uid;
	__u32 gid;
	__u64 atime;
	__u64 mtime;
	__u64 ctime;
} EBPF_PACKED;

enum ebpf_net_info_transport {
	EBPF_NETWORK_EVENT_TRANSPORT_TCP = 1,
	EBPF_NETWORK_EVENT_TRANSPORT_UDP = 2,
};

enum ebpf_net_info_af {
	EBPF_NETWORK_EVENT_AF_INET = 1,
	EBPF_NETWORK_EVENT_AF_INET6 = 2,
};

struct ebpf_net_info {
	__u32 transport;
	__u32 family;
	__u8 saddr[16];
	__u8 daddr[16];
	__u16 sport;
	__u16 dport;
	__u32 netns;
	__u64 bytes_sent;
	__u64 bytes_received;
} EBPF_PACKED;

enum ebpf_varlen_field_type {
	EBPF_VL_FIELD_CWD = 0,
	EBPF_VL_FIELD_ARGV = 1,
	EBPF_VL_FIELD_ENV = 2,
	EBPF_VL_FIELD_FILENAME = 3,
	EBPF_VL_FIELD_PATH = 4,
	EBPF_VL_FIELD_OLD_PATH = 5,
	EBPF_VL_FIELD_NEW_PATH = 6,
	EBPF_VL_FIELD_TTY_OUT = 7,
	EBPF_VL_FIELD_PIDS_SS_CGROUP_PATH = 8,
	EBPF_VL_FIELD_SYMLINK_TARGET_PATH = 9,
	EBPF_VL_FIELD_MOD_VERSION = 10,
	EBPF_VL_FIELD_MOD_SRCVERSION = 11,
	EBPF_VL_FIELD_DNS_BODY = 12,
};

struct ebpf_varlen_fields_start {
	__u32 nfields;
	__u64 size;
	char data[];
} EBPF_PACKED;

struct ebpf_varlen_field {
	__u32 type;
	__u32 size;
	char data[];
} EBPF_PACKED;

struct ebpf_process_fork_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info parent_pids;
	struct ebpf_pid_info child_pids;
	struct ebpf_cred_info creds;
	struct ebpf_tty_dev ctty;
	char comm[16];
	struct ebpf_namespace_info ns;
	struct ebpf_varlen_fields_start vl_fields;
} EBPF_PACKED;

#define EXEC_F_SETUID 0x1
#define EXEC_F_SETGID 0x2
#define EXEC_F_MEMFD 0x4

struct ebpf_process_exec_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	struct ebpf_cred_info creds;
	struct ebpf_tty_dev ctty;
	char comm[16];
	struct ebpf_namespace_info ns;
	__u32 inode_nlink;
	__u32 flags;
	struct ebpf_varlen_fields_start vl_fields;
} EBPF_PACKED;

struct ebpf_process_exit_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	struct ebpf_cred_info creds;
	struct ebpf_tty_dev ctty;
	char comm[16];
	struct ebpf_namespace_info ns;
	__s32 exit_code;
	struct ebpf_varlen_fields_start vl_fields;
} EBPF_PACKED;

struct ebpf_process_setsid_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	struct ebpf_cred_info creds;
	struct ebpf_tty_dev ctty;
	char comm[16];
	struct ebpf_namespace_info ns;
} EBPF_PACKED;

struct ebpf_process_setuid_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	struct ebpf_cred_info creds;
	struct ebpf_tty_dev ctty;
	char comm[16];
	struct ebpf_namespace_info ns;
	__u32 new_ruid;
	__u32 new_euid;
	__u32 new_rgid;
	__u32 new_egid;
} EBPF_PACKED;

struct ebpf_process_setgid_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	struct ebpf_cred_info creds;
	struct ebpf_tty_dev ctty;
	char comm[16];
	struct ebpf_namespace_info ns;
	__u32 new_rgid;
	__u32 new_egid;
	__u32 new_ruid;
	__u32 new_euid;
} EBPF_PACKED;

struct ebpf_process_tty_write_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	__u64 tty_out_truncated;
	struct ebpf_tty_dev ctty;
	struct ebpf_tty_dev tty;
	char comm[16];
	struct ebpf_varlen_fields_start vl_fields;
} EBPF_PACKED;

struct ebpf_file_delete_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	struct ebpf_cred_info creds;
	struct ebpf_file_info finfo;
	__u32 mntns;
	char comm[16];
	struct ebpf_varlen_fields_start vl_fields;
} EBPF_PACKED;

struct ebpf_file_create_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	struct ebpf_cred_info creds;
	struct ebpf_file_info finfo;
	__u32 mntns;
	char comm[16];
	struct ebpf_varlen_fields_start vl_fields;
} EBPF_PACKED;

struct ebpf_file_rename_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	struct ebpf_cred_info creds;
	struct ebpf_file_info finfo;
	__u32 mntns;
	char comm[16];
	struct ebpf_varlen_fields_start vl_fields;
} EBPF_PACKED;

enum ebpf_file_change_type {
	EBPF_FILE_CHANGE_TYPE_UNKNOWN = 0,
	EBPF_FILE_CHANGE_TYPE_CONTENT = 1,
	EBPF_FILE_CHANGE_TYPE_PERMISSIONS = 2,
	EBPF_FILE_CHANGE_TYPE_OWNER = 3,
	EBPF_FILE_CHANGE_TYPE_XATTRS = 4,
};

struct ebpf_file_modify_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	struct ebpf_cred_info creds;
	struct ebpf_file_info finfo;
	__u32 change_type;
	__u32 mntns;
	char comm[16];
	struct ebpf_varlen_fields_start vl_fields;
} EBPF_PACKED;

struct ebpf_net_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	struct ebpf_net_info net;
	char comm[16];
} EBPF_PACKED;

struct ebpf_process_memfd_create_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	__u32 flags;
	struct ebpf_varlen_fields_start vl_fields;
} EBPF_PACKED;

struct ebpf_process_shmget_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	__s64 key;
	__u64 size;
	__s64 shmflg;
} EBPF_PACKED;

struct ebpf_process_ptrace_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	__u32 child_pid;
	__s64 request;
	__u64 addr;
	__u64 data;
} EBPF_PACKED;

struct ebpf_process_load_module_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	__u64 taints;
	struct ebpf_varlen_fields_start vl_fields;
} EBPF_PACKED;

struct ebpf_process_mprotect_event {
	struct ebpf_event_header hdr;
	struct ebpf_pid_info pids;
	__u64 vma_start;
	__u64 vma_end;
	__u64 prev_prot;
	__u64 req_prot;
	__u64 effective_prot;
	__u64 inode;
	__u32 dev_major;
	__u32 dev_minor;
	__u32 file_backed;
	struct ebpf_varlen_fields_start vl_fields;
} EBPF_PACKED;

enum ebpf_net_packet_direction {
	EBPF_NETWORK_DIR_EGRESS = 1,
	EBPF_NETWORK_DIR_INGRESS = 2,
};

struct ebpf_dns_event {
	struct ebpf_event_header hdr;
	__u32 tgid;
	__u32 cap_len;
	__u32 orig_len;
	__u32 direction;
} EBPF_PACKED;

struct ebpf_event_stats {
	__u64 lost;
	__u64 sent;
	__u64 dns_zero_body;
};

/* Map shapes. */
/* The system call hooks of the tracepoint set, run by one program per tracepoint. */
enum ebpf_syscall_hook {
	EBPF_SYSCALL_HOOK_ENTER_FILE = 1 << 0,
	EBPF_SYSCALL_HOOK_ENTER_PROCESS = 1 << 1,
	EBPF_SYSCALL_HOOK_ENTER_PTRACE = 1 << 2,
	EBPF_SYSCALL_HOOK_ENTER_SHM = 1 << 3,
	EBPF_SYSCALL_HOOK_ENTER_MPROTECT = 1 << 4,
	EBPF_SYSCALL_HOOK_EXIT_FILE = 1 << 5,
	EBPF_SYSCALL_HOOK_EXIT_PROCESS = 1 << 6,
	EBPF_SYSCALL_HOOK_EXIT_NETWORK = 1 << 7,
	EBPF_SYSCALL_HOOK_EXIT_SHM = 1 << 8,
	EBPF_SYSCALL_HOOK_EXIT_TTY = 1 << 9,
	EBPF_SYSCALL_HOOK_EXIT_GETPID = 1 << 10,
};

#define EBPF_EVENT_BUFFER_SIZE 262144
#define EBPF_VL_DATA_MASK 131071
#define EBPF_PATH_MAX 4096
#define EBPF_ARGV_MAX 20480
#define EBPF_ENV_MAX 40960
#define EBPF_TTY_OUT_MAX 8192
#define EBPF_DNS_MAX 4096
#define EBPF_PATH_COMPONENTS 128
#define EBPF_CGROUP_LEVELS 127
#define EBPF_TRUSTED_PIDS 512
#define EBPF_SK_TO_TGID_ENTRIES 131072
#define EBPF_STATE_ENTRIES 4096
#define EBPF_SCRATCH_ENTRIES 512

enum ebpf_events_state_op {
	EBPF_EVENTS_STATE_UNKNOWN = 0,
	EBPF_EVENTS_STATE_UNLINK = 1,
	EBPF_EVENTS_STATE_RENAME = 2,
	EBPF_EVENTS_STATE_TCP_V4_CONNECT = 3,
	EBPF_EVENTS_STATE_TCP_V6_CONNECT = 4,
	EBPF_EVENTS_STATE_CHMOD = 5,
	EBPF_EVENTS_STATE_TRUNCATE = 6,
	EBPF_EVENTS_STATE_WRITE = 7,
	EBPF_EVENTS_STATE_WRITEV = 8,
	EBPF_EVENTS_STATE_CHOWN = 9,
	EBPF_EVENTS_STATE_FS_CREATE = 10,
	EBPF_EVENTS_STATE_MEMFD_CREATE = 11,
	/* Carried from a system call's entry to its exit by the tracepoint programs. */
	EBPF_EVENTS_STATE_SYSCALL_CREDS = 12,
	EBPF_EVENTS_STATE_SYSCALL_FILE = 13,
};

struct ebpf_events_key {
	__u64 pid_tgid;
	__u32 op;
	__u32 pad;
};

struct ebpf_events_scratch_space {
	char old_path[8192];
	char new_path[8192];
};

#define EBPF_STATE_SIZE 208

#ifdef __cplusplus
#define EBPF_ASSERT static_assert
#else
#define EBPF_ASSERT _Static_assert
#endif
#define EBPF_AT(rec, field, off) \
	EBPF_ASSERT(__builtin_offsetof(struct rec, field) == (off), #rec "." #field)
#define EBPF_SIZE(rec, size) EBPF_ASSERT(sizeof(struct rec) == (size), #rec " size")

EBPF_SIZE(ebpf_event_header, 16);
EBPF_AT(ebpf_event_header, ts, 0);
EBPF_AT(ebpf_event_header, type, 8);

EBPF_SIZE(ebpf_pid_info, 28);
EBPF_AT(ebpf_pid_info, start_time_ns, 0);
EBPF_AT(ebpf_pid_info, tid, 8);
EBPF_AT(ebpf_pid_info, tgid, 12);
EBPF_AT(ebpf_pid_info, ppid, 16);
EBPF_AT(ebpf_pid_info, pgid, 20);
EBPF_AT(ebpf_pid_info, sid, 24);

EBPF_SIZE(ebpf_cred_info, 40);
EBPF_AT(ebpf_cred_info, ruid, 0);
EBPF_AT(ebpf_cred_info, rgid, 4);
EBPF_AT(ebpf_cred_info, euid, 8);
EBPF_AT(ebpf_cred_info, egid, 12);
EBPF_AT(ebpf_cred_info, suid, 16);
EBPF_AT(ebpf_cred_info, sgid, 20);
EBPF_AT(ebpf_cred_info, cap_permitted, 24);
EBPF_AT(ebpf_cred_info, cap_effective, 32);

EBPF_SIZE(ebpf_tty_dev, 24);
EBPF_AT(ebpf_tty_dev, minor, 0);
EBPF_AT(ebpf_tty_dev, major, 2);
EBPF_AT(ebpf_tty_dev, winsize.rows, 4);
EBPF_AT(ebpf_tty_dev, winsize.cols, 6);
EBPF_AT(ebpf_tty_dev, termios.c_iflag, 8);
EBPF_AT(ebpf_tty_dev, termios.c_oflag, 12);
EBPF_AT(ebpf_tty_dev, termios.c_lflag, 16);
EBPF_AT(ebpf_tty_dev, termios.c_cflag, 20);

EBPF_SIZE(ebpf_namespace_info, 28);
EBPF_AT(ebpf_namespace_info, uts_inonum, 0);
EBPF_AT(ebpf_namespace_info, ipc_inonum, 4);
EBPF_AT(ebpf_namespace_info, mnt_inonum, 8);
EBPF_AT(ebpf_namespace_info, net_inonum, 12);
EBPF_AT(ebpf_namespace_info, cgroup_inonum, 16);
EBPF_AT(ebpf_namespace_info, time_inonum, 20);
EBPF_AT(ebpf_namespace_info, pid_inonum, 24);

EBPF_SIZE(ebpf_file_info, 54);
EBPF_AT(ebpf_file_info, type, 0);
EBPF_AT(ebpf_file_info, inode, 4);
EBPF_AT(ebpf_file_info, mode, 12);
EBPF_AT(ebpf_file_info, size, 14);
EBPF_AT(ebpf_file_info, uid, 22);
EBPF_AT(ebpf_file_info, gid, 26);
EBPF_AT(ebpf_file_info, atime, 30);
EBPF_AT(ebpf_file_info, mtime, 38);
EBPF_AT(ebpf_file_info, ctime, 46);

EBPF_SIZE(ebpf_net_info, 64);
EBPF_AT(ebpf_net_info, transport, 0);
EBPF_AT(ebpf_net_info, family, 4);
EBPF_AT(ebpf_net_info, saddr, 8);
EBPF_AT(ebpf_net_info, daddr, 24);
EBPF_AT(ebpf_net_info, sport, 40);
EBPF_AT(ebpf_net_info, dport, 42);
EBPF_AT(ebpf_net_info, netns, 44);
EBPF_AT(ebpf_net_info, bytes_sent, 48);
EBPF_AT(ebpf_net_info, bytes_received, 56);

EBPF_SIZE(ebpf_varlen_fields_start, 12);
EBPF_AT(ebpf_varlen_fields_start, nfields, 0);
EBPF_AT(ebpf_varlen_fields_start, size, 4);
EBPF_AT(ebpf_varlen_fields_start, data, 12);
EBPF_SIZE(ebpf_varlen_field, 8);
EBPF_AT(ebpf_varlen_field, type, 0);
EBPF_AT(ebpf_varlen_field, size, 4);

EBPF_SIZE(ebpf_process_fork_event, 192);
EBPF_AT(ebpf_process_fork_event, parent_pids, 16);
EBPF_AT(ebpf_process_fork_event, child_pids, 44);
EBPF_AT(ebpf_process_fork_event, creds, 72);
EBPF_AT(ebpf_process_fork_event, ctty, 112);
EBPF_AT(ebpf_process_fork_event, comm, 136);
EBPF_AT(ebpf_process_fork_event, ns, 152);
EBPF_AT(ebpf_process_fork_event, vl_fields, 180);

EBPF_SIZE(ebpf_process_exec_event, 172);
EBPF_AT(ebpf_process_exec_event, pids, 16);
EBPF_AT(ebpf_process_exec_event, creds, 44);
EBPF_AT(ebpf_process_exec_event, ctty, 84);
EBPF_AT(ebpf_process_exec_event, comm, 108);
EBPF_AT(ebpf_process_exec_event, ns, 124);
EBPF_AT(ebpf_process_exec_event, inode_nlink, 152);
EBPF_AT(ebpf_process_exec_event, flags, 156);
EBPF_AT(ebpf_process_exec_event, vl_fields, 160);

EBPF_SIZE(ebpf_process_exit_event, 168);
EBPF_AT(ebpf_process_exit_event, pids, 16);
EBPF_AT(ebpf_process_exit_event, creds, 44);
EBPF_AT(ebpf_process_exit_event, ctty, 84);
EBPF_AT(ebpf_process_exit_event, comm, 108);
EBPF_AT(ebpf_process_exit_event, ns, 124);
EBPF_AT(ebpf_process_exit_event, exit_code, 152);
EBPF_AT(ebpf_process_exit_event, vl_fields, 156);

EBPF_SIZE(ebpf_process_setsid_event, 152);
EBPF_AT(ebpf_process_setsid_event, pids, 16);
EBPF_AT(ebpf_process_setsid_event, creds, 44);
EBPF_AT(ebpf_process_setsid_event, ctty, 84);
EBPF_AT(ebpf_process_setsid_event, comm, 108);
EBPF_AT(ebpf_process_setsid_event, ns, 124);

EBPF_SIZE(ebpf_process_setuid_event, 168);
EBPF_AT(ebpf_process_setuid_event, new_ruid, 152);
EBPF_AT(ebpf_process_setuid_event, new_euid, 156);
EBPF_AT(ebpf_process_setuid_event, new_rgid, 160);
EBPF_AT(ebpf_process_setuid_event, new_egid, 164);

EBPF_SIZE(ebpf_process_setgid_event, 168);
EBPF_AT(ebpf_process_setgid_event, new_rgid, 152);
EBPF_AT(ebpf_process_setgid_event, new_egid, 156);
EBPF_AT(ebpf_process_setgid_event, new_ruid, 160);
EBPF_AT(ebpf_process_setgid_event, new_euid, 164);

EBPF_SIZE(ebpf_process_tty_write_event, 128);
EBPF_AT(ebpf_process_tty_write_event, pids, 16);
EBPF_AT(ebpf_process_tty_write_event, tty_out_truncated, 44);
EBPF_AT(ebpf_process_tty_write_event, ctty, 52);
EBPF_AT(ebpf_process_tty_write_event, tty, 76);
EBPF_AT(ebpf_process_tty_write_event, comm, 100);
EBPF_AT(ebpf_process_tty_write_event, vl_fields, 116);

EBPF_SIZE(ebpf_file_create_event, 170);
EBPF_AT(ebpf_file_create_event, pids, 16);
EBPF_AT(ebpf_file_create_event, creds, 44);
EBPF_AT(ebpf_file_create_event, finfo, 84);
EBPF_AT(ebpf_file_create_event, mntns, 138);
EBPF_AT(ebpf_file_create_event, comm, 142);
EBPF_AT(ebpf_file_create_event, vl_fields, 158);
EBPF_SIZE(ebpf_file_delete_event, 170);
EBPF_AT(ebpf_file_delete_event, finfo, 84);
EBPF_AT(ebpf_file_delete_event, mntns, 138);
EBPF_AT(ebpf_file_delete_event, comm, 142);
EBPF_AT(ebpf_file_delete_event, vl_fields, 158);
EBPF_SIZE(ebpf_file_rename_event, 170);
EBPF_AT(ebpf_file_rename_event, finfo, 84);
EBPF_AT(ebpf_file_rename_event, mntns, 138);
EBPF_AT(ebpf_file_rename_event, comm, 142);
EBPF_AT(ebpf_file_rename_event, vl_fields, 158);

EBPF_SIZE(ebpf_file_modify_event, 174);
EBPF_AT(ebpf_file_modify_event, pids, 16);
EBPF_AT(ebpf_file_modify_event, creds, 44);
EBPF_AT(ebpf_file_modify_event, finfo, 84);
EBPF_AT(ebpf_file_modify_event, change_type, 138);
EBPF_AT(ebpf_file_modify_event, mntns, 142);
EBPF_AT(ebpf_file_modify_event, comm, 146);
EBPF_AT(ebpf_file_modify_event, vl_fields, 162);

EBPF_SIZE(ebpf_net_event, 124);
EBPF_AT(ebpf_net_event, pids, 16);
EBPF_AT(ebpf_net_event, net, 44);
EBPF_AT(ebpf_net_event, comm, 108);

EBPF_SIZE(ebpf_process_memfd_create_event, 60);
EBPF_AT(ebpf_process_memfd_create_event, pids, 16);
EBPF_AT(ebpf_process_memfd_create_event, flags, 44);
EBPF_AT(ebpf_process_memfd_create_event, vl_fields, 48);

EBPF_SIZE(ebpf_process_shmget_event, 68);
EBPF_AT(ebpf_process_shmget_event, pids, 16);
EBPF_AT(ebpf_process_shmget_event, key, 44);
EBPF_AT(ebpf_process_shmget_event, size, 52);
EBPF_AT(ebpf_process_shmget_event, shmflg, 60);

EBPF_SIZE(ebpf_process_ptrace_event, 72);
EBPF_AT(ebpf_process_ptrace_event, pids, 16);
EBPF_AT(ebpf_process_ptrace_event, child_pid, 44);
EBPF_AT(ebpf_process_ptrace_event, request, 48);
EBPF_AT(ebpf_process_ptrace_event, addr, 56);
EBPF_AT(ebpf_process_ptrace_event, data, 64);

EBPF_SIZE(ebpf_process_load_module_event, 64);
EBPF_AT(ebpf_process_load_module_event, pids, 16);
EBPF_AT(ebpf_process_load_module_event, taints, 44);
EBPF_AT(ebpf_process_load_module_event, vl_fields, 52);

EBPF_SIZE(ebpf_process_mprotect_event, 116);
EBPF_AT(ebpf_process_mprotect_event, pids, 16);
EBPF_AT(ebpf_process_mprotect_event, vma_start, 44);
EBPF_AT(ebpf_process_mprotect_event, vma_end, 52);
EBPF_AT(ebpf_process_mprotect_event, prev_prot, 60);
EBPF_AT(ebpf_process_mprotect_event, req_prot, 68);
EBPF_AT(ebpf_process_mprotect_event, effective_prot, 76);
EBPF_AT(ebpf_process_mprotect_event, inode, 84);
EBPF_AT(ebpf_process_mprotect_event, dev_major, 92);
EBPF_AT(ebpf_process_mprotect_event, dev_minor, 96);
EBPF_AT(ebpf_process_mprotect_event, file_backed, 100);
EBPF_AT(ebpf_process_mprotect_event, vl_fields, 104);

EBPF_SIZE(ebpf_dns_event, 32);
EBPF_AT(ebpf_dns_event, tgid, 16);
EBPF_AT(ebpf_dns_event, cap_len, 20);
EBPF_AT(ebpf_dns_event, orig_len, 24);
EBPF_AT(ebpf_dns_event, direction, 28);

EBPF_SIZE(ebpf_event_stats, 24);
EBPF_SIZE(ebpf_events_key, 16);
EBPF_SIZE(ebpf_events_scratch_space, 16384);

#endif

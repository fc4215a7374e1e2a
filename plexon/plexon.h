/* Plexon: ordered, merged and enriched host events from the kernel. Plain functions, no threads,
 * no locks: one queue is used by one thread at a time. Results are 0 or -1 with errno, or a
 * pointer or null with errno. Everything a queue hands out stays owned by the library. */
#ifndef PLEXON_H
#define PLEXON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLEXON_QF_THREAD_EVENTS 0x1
#define PLEXON_QF_KPROBE 0x2
#define PLEXON_QF_EBPF 0x4
#define PLEXON_QF_MIN_AGG 0x8
#define PLEXON_QF_ENTRY_LEADER 0x10
#define PLEXON_QF_SOCK 0x20
#define PLEXON_QF_DNS 0x40
#define PLEXON_QF_BYPASS 0x80
#define PLEXON_QF_FILE 0x100
#define PLEXON_QF_SHM 0x200
#define PLEXON_QF_TTY 0x400
#define PLEXON_QF_PTRACE 0x800
#define PLEXON_QF_MODULE_LOAD 0x1000
#define PLEXON_QF_GETPID 0x2000
#define PLEXON_QF_SARNET 0x4000
#define PLEXON_QF_MPROTECT 0x8000

/* Kind bits of plexon_event.events. */
#define PLEXON_EVENT_FORK 0x1
#define PLEXON_EVENT_EXEC 0x2
#define PLEXON_EVENT_EXIT 0x4
#define PLEXON_EVENT_ID_CHANGE 0x8
#define PLEXON_EVENT_SETPROCTITLE 0x10
#define PLEXON_EVENT_SOCK_CONN_ESTABLISHED 0x20
#define PLEXON_EVENT_SOCK_CONN_CLOSED 0x40
#define PLEXON_EVENT_PACKET 0x80
#define PLEXON_EVENT_BYPASS 0x100
#define PLEXON_EVENT_FILE 0x200
#define PLEXON_EVENT_PTRACE 0x400
#define PLEXON_EVENT_MODULE_LOAD 0x800
#define PLEXON_EVENT_SHM 0x1000
#define PLEXON_EVENT_TTY 0x2000
#define PLEXON_EVENT_GETPID 0x4000
#define PLEXON_EVENT_MPROTECT 0x8000

#define PLEXON_ID_CHANGE_SID 0x1
#define PLEXON_ID_CHANGE_UIDS 0x2
#define PLEXON_ID_CHANGE_GIDS 0x4

#define PLEXON_FILE_CREATE 0x1
#define PLEXON_FILE_MODIFY 0x2
#define PLEXON_FILE_REMOVE 0x4
#define PLEXON_FILE_MOVE 0x8

#define PLEXON_FILE_CHANGE_CONTENT 0x1
#define PLEXON_FILE_CHANGE_PERMISSIONS 0x2
#define PLEXON_FILE_CHANGE_OWNER 0x4
#define PLEXON_FILE_CHANGE_XATTR 0x8

#define PLEXON_PROCESS_PROC 0x1
#define PLEXON_PROCESS_EXIT 0x2

enum plexon_entry_leader_type {
	PLEXON_EL_UNKNOWN = 0,
	PLEXON_EL_INIT = 1,
	PLEXON_EL_KTHREAD = 2,
	PLEXON_EL_SSHD = 3,
	PLEXON_EL_SSM = 4,
	PLEXON_EL_CONTAINER = 5,
	PLEXON_EL_TERM = 6,
	PLEXON_EL_CONSOLE = 7,
};

enum plexon_conn {
	PLEXON_CONN_CLOSED = 1,
	PLEXON_CONN_ACCEPTED = 2,
	PLEXON_CONN_CONNECT = 3,
	PLEXON_CONN_SCRAPED = 4,
};

enum plexon_gc_type {
	PLEXON_GC_PROCESS = 1,
	PLEXON_GC_SOCKET = 2,
	PLEXON_GC_POD = 3,
	PLEXON_GC_CONTAINER = 4,
};

/* Intrusive balanced tree: the element embeds the link, the tree owns nothing. The parent
 * pointer carries the balance bits in its low bits. */
struct plexon_tree_link {
	uintptr_t parent;
	struct plexon_tree_link *left;
	struct plexon_tree_link *right;
};

struct plexon_tree {
	struct plexon_tree_link *root;
};

/* Every cached object that can expire begins with this header. */
struct plexon_gc {
	struct plexon_gc *next;
	struct plexon_gc **prev;
	uint64_t gc_time;
	uint32_t gc_type;
};

struct plexon_gc_list {
	struct plexon_gc *first;
	struct plexon_gc **last;
};

struct plexon_container;
struct plexon_pod;
struct plexon_kube;
struct plexon_ruleset;
struct raw_event;
struct plexon_queue;

struct plexon_sockaddr {
	uint32_t af;
	uint8_t addr[16];
	uint16_t port;
};

struct plexon_socket {
	struct plexon_gc gc;
	struct plexon_tree_link link;
	struct plexon_sockaddr local;
	struct plexon_sockaddr remote;
	uint32_t pid_origin;
	uint32_t pid_last_use;
	uint64_t established;
	uint64_t close_time;
	uint32_t conn;
	uint64_t bytes_received;
	uint64_t bytes_sent;
};

struct plexon_process {
	struct plexon_gc gc;
	struct plexon_tree_link link;
	struct {
		struct plexon_process *next;
		struct plexon_process **prev;
	} container_entry;
	uint32_t pid;
	uint32_t container_id_done;
	uint64_t flags;
	uint64_t poison_tag;
	uint64_t cap_inheritable;
	uint64_t cap_permitted;
	uint64_t cap_effective;
	uint64_t cap_bset;
	uint64_t cap_ambient;
	uint64_t time_boot;
	uint32_t ppid;
	uint32_t uid;
	uint32_t gid;
	uint32_t suid;
	uint32_t sgid;
	uint32_t euid;
	uint32_t egid;
	uint32_t pgid;
	uint32_t sid;
	uint32_t tty_major;
	uint32_t tty_minor;
	uint32_t entry_leader_type;
	uint32_t entry_leader;
	uint32_t uts_inonum;
	uint32_t ipc_inonum;
	uint32_t mnt_inonum;
	uint32_t net_inonum;
	char entity_id[17];
	int32_t exit_code;
	uint64_t exit_time;
	char comm[16];
	char *exe;
	uint64_t cmdline_len;
	char *cmdline;
	char *cwd;
	char *cgroup;
	char *container_id;
	struct plexon_container *container;
	char *env;
	uint64_t env_len;
};

/* Records owned by an event. Each is one allocation; its texts lie behind the fixed fields. */
struct plexon_file {
	char *path;
	char *old_path;
	char *sym_target;
	uint64_t inode;
	uint64_t atime;
	uint64_t mtime;
	uint64_t ctime;
	uint64_t size;
	uint32_t mode;
	uint32_t uid;
	uint32_t gid;
	uint32_t op_mask;
	uint32_t change_mask;
};

struct plexon_packet {
	uint32_t direction;
	uint32_t origin;
	uint64_t orig_len;
	uint64_t cap_len;
	uint8_t data[];
};

struct plexon_module {
	char *name;
	char *version;
	char *srcversion;
	uint64_t taints;
};

struct plexon_shm {
	uint32_t kind;
	uint64_t key;
	uint64_t size;
	uint64_t shmflg;
	uint32_t flags;
	char *path;
};

struct plexon_tty {
	struct plexon_tty *next;
	uint64_t total;
	uint16_t major;
	uint16_t minor;
	uint16_t cols;
	uint16_t rows;
	uint32_t c_cflag;
	uint32_t c_iflag;
	uint32_t c_lflag;
	uint32_t c_oflag;
	uint64_t truncated;
	uint64_t length;
	char data[];
};

struct plexon_event {
	uint64_t events;
	uint64_t time;
	struct plexon_process *process;
	struct plexon_socket *socket;
	struct plexon_packet *packet;
	void *bypass;
	size_t bypass_len; /* bytes of the raw record at bypass */
	struct plexon_file *file;
	int32_t ptrace_pid;
	uint64_t ptrace_request;
	uint64_t ptrace_addr;
	uint64_t ptrace_data;
	uint64_t mprotect_vm_start;
	uint64_t mprotect_vm_end;
	uint64_t mprotect_prev_prot;
	uint64_t mprotect_req_prot;
	uint64_t mprotect_eff_prot;
	uint64_t mprotect_inode;
	uint32_t mprotect_dev_major;
	uint32_t mprotect_dev_minor;
	uint32_t mprotect_file_backed;
	char *mprotect_path;
	struct plexon_module *module;
	struct plexon_shm *shm;
	struct plexon_tty *tty;
	uint32_t id_change;
};

struct plexon_queue_stats {
	uint64_t insertions;
	uint64_t removals;
	uint64_t aggregations;
	uint64_t non_aggregations;
	uint64_t lost;
	uint64_t garbage_collections;
	uint64_t corrupt_rings;
	uint32_t backend;
	uint32_t backend_pad;
};

struct plexon_queue_attr {
	int32_t flags;
	int32_t max_length;
	int32_t cache_grace_time;
	int32_t hold_time;
	uint64_t max_env;
	int32_t kubefd;
	struct plexon_ruleset *ruleset;
};

struct plexon_os_release {
	char *name;
	char *version;
	char *release_type;
	char *id;
	char *version_id;
	char *version_codename;
	char *pretty_name;
};

struct plexon_sysinfo {
	char *boot_id;
	char *hostname;
	size_t n_ip_addrs;
	char **ip_addrs;
	size_t n_mac_addrs;
	char **mac_addrs;
	char *sysname;
	char *nodename;
	char *release;
	char *version;
	char *machine;
	struct plexon_os_release os;
};

/* Merge test of one aggregation cell: nonzero merges the newer raw event into the older one. */
typedef int (*plexon_agg_fn)(struct raw_event *older, struct raw_event *newer);

/* A back end: open, drain into raw events, update statistics, close, and how soon its reader
 * should read again by itself (NULL: when the descriptor is readable). */
struct plexon_queue_ops {
	int (*open)(struct plexon_queue *q);
	int (*populate)(struct plexon_queue *q);
	int (*update_stats)(struct plexon_queue *q);
	void (*close)(struct plexon_queue *q);
	uint32_t (*poll_after_us)(struct plexon_queue *q);
};

/* Back ends that own a trusted-pid map; an exit forgets its pid so that a reused pid is not
 * trusted by accident. */
struct plexon_trust_ops {
	int (*add)(struct plexon_queue *q, int32_t pid);
	int (*clear)(struct plexon_queue *q);
	void (*forget)(struct plexon_queue *q, uint32_t pid);
};

/* The caller provides the storage; plexon_queue_open initialises all of it. Read it only
 * through the operations and the event pointer. */
struct plexon_queue {
	struct plexon_tree raw_event_by_time;
	struct plexon_tree raw_event_by_pidtime;
	struct plexon_tree processes;
	struct plexon_gc_list gc;
	struct plexon_tree sockets;
	struct plexon_tree users;
	struct plexon_tree groups;
	struct plexon_tree containers;
	struct plexon_tree pods;
	struct plexon_sysinfo sysinfo;
	struct plexon_event event;
	struct plexon_queue_stats stats;
	struct plexon_ruleset *ruleset;
	plexon_agg_fn agg[16][16];
	int32_t flags;
	uint32_t length;
	uint32_t max_length;
	uint64_t cache_grace_time;
	uint32_t hold_time;
	uint64_t max_env;
	struct plexon_kube *pkube;
	int epollfd;
	const struct plexon_queue_ops *ops;
	void *backend;
	const struct plexon_trust_ops *trust;
	uint64_t (*now)(struct plexon_queue *q);
	uint64_t last_sweep;
	int (*pid_alive)(uint32_t pid);
};

struct plexon_user {
	struct plexon_tree_link link;
	uint32_t uid;
	char *name;
};

struct plexon_group {
	struct plexon_tree_link link;
	uint32_t gid;
	char *name;
};

struct plexon_process_iter {
	struct plexon_queue *q;
	struct plexon_process *next;
};

struct plexon_socket_iter {
	struct plexon_queue *q;
	struct plexon_socket *next;
};

struct plexon_cmdline_iter {
	const char *buf;
	size_t len;
	size_t off;
};

void plexon_queue_default_attr(struct plexon_queue_attr *attr);
int plexon_queue_open(struct plexon_queue *q, struct plexon_queue_attr *attr);
struct plexon_event *plexon_queue_get_event1(struct plexon_queue *q);
int plexon_queue_get_epollfd(const struct plexon_queue *q);
int plexon_queue_block(struct plexon_queue *q);
/* After a drain: in how many microseconds the caller reads the queue again without waiting for
 * its descriptor, 0 to wait for it. A caller that keeps that pace spares the host's tasks the
 * wake-ups of its reader; one that waits for the descriptor all the same only reads later. */
uint32_t plexon_queue_poll_after_us(struct plexon_queue *q);
int plexon_queue_get_stats(struct plexon_queue *q, struct plexon_queue_stats *stats);
int plexon_queue_populate(struct plexon_queue *q);
int plexon_queue_set_aggregation(struct plexon_queue *q, unsigned older, unsigned newer,
				 plexon_agg_fn fn);
void plexon_queue_close(struct plexon_queue *q);
void plexon_queue_init_null(struct plexon_queue *q);
int plexon_queue_clear_trusted_pids(struct plexon_queue *q);
int plexon_queue_add_trusted_pid(struct plexon_queue *q, int32_t pid);
int64_t plexon_boottime_epoch(void);

struct plexon_process *plexon_process_lookup(struct plexon_queue *q, uint32_t pid);
void plexon_process_iter_init(struct plexon_process_iter *it, struct plexon_queue *q);
struct plexon_process *plexon_process_iter_next(struct plexon_process_iter *it);
void plexon_cmdline_iter_init(struct plexon_cmdline_iter *it, const char *buf, size_t len);
const char *plexon_cmdline_iter_next(struct plexon_cmdline_iter *it);
const char *plexon_entry_leader_name(uint32_t type);

struct plexon_socket *plexon_socket_lookup(struct plexon_queue *q,
					   const struct plexon_sockaddr *local,
					   const struct plexon_sockaddr *remote);
void plexon_socket_iter_init(struct plexon_socket_iter *it, struct plexon_queue *q);
struct plexon_socket *plexon_socket_iter_next(struct plexon_socket_iter *it);
struct plexon_user *plexon_user_lookup(struct plexon_queue *q, uint32_t uid);
struct plexon_group *plexon_group_lookup(struct plexon_queue *q, uint32_t gid);


/* ---- Kubernetes metadata records ---- */

struct plexon_pod_addr {
	uint32_t af;
	uint8_t addr[16];
	char text[46];
};

struct plexon_pod_label {
	struct plexon_tree_link link;
	char *key;
	char *value;
	uint32_t seen;
};

struct plexon_pod {
	struct plexon_gc gc;
	struct plexon_tree_link link;
	uint32_t linked;
	char *name;
	char *pod_namespace;
	char *uid;
	struct plexon_pod_addr addr4;
	struct plexon_pod_addr addr6;
	struct plexon_tree labels;
	struct plexon_tree containers;
	char *phase;
};

struct plexon_container {
	struct plexon_gc gc;
	struct plexon_tree_link link;
	struct plexon_tree_link pod_link;
	struct {
		struct plexon_process *first;
		struct plexon_process **last;
	} processes;
	uint32_t linked;
	uint32_t in_pod;
	char *container_id;
	struct plexon_pod *pod;
	char *name;
	char *image;
	char *image_id;
	char *image_name;
	char *image_tag;
	char *image_hash;
};

/* ---- rule sets ---- */

#define PLEXON_RA_INVALID 0
#define PLEXON_RA_DROP 1
#define PLEXON_RA_PASS 2
#define PLEXON_RA_POISON 3

#define PLEXON_RF_PID 1
#define PLEXON_RF_PPID 2
#define PLEXON_RF_UID 4
#define PLEXON_RF_GID 8
#define PLEXON_RF_SID 16
#define PLEXON_RF_COMM 32
#define PLEXON_RF_EXE 64
#define PLEXON_RF_FILEPATH 128
#define PLEXON_RF_POISON 256
#define PLEXON_RF_FILE_EXEC_CHANGE 512
#define PLEXON_RF_EVENT_SCOPE 1024
#define PLEXON_RF_POD_NAME 2048
#define PLEXON_RF_CONTAINER_IMAGE 4096

#define PLEXON_RULE_PATTERN_MAX 4095
/* Bounds of what a rule file can make, so that a hostile file cannot exhaust memory. */
#define PLEXON_RULESET_MAX_RULES 1000000
#define PLEXON_RULE_MAX_FIELDS 4096

/* Prefix and suffix point into one owned copy of the pattern; a length that counts the
 * terminator anchors the comparison at the end of the text. */
struct plexon_rule_pattern {
	char *prefix;
	size_t prefix_len;
	char *suffix;
	size_t suffix_len;
};

struct plexon_rule_field {
	uint64_t code;
	union {
		uint32_t num;
		uint64_t tag;
		char name[16];
		struct plexon_rule_pattern pattern;
	} u;
};

struct plexon_rule {
	struct plexon_rule_field *fields;
	uint64_t n_fields;
	uint32_t action;
	uint64_t poison_tag;
	uint64_t evals;
	uint64_t hits;
	uint32_t number;
};

/* Owned by the caller; a queue only points to it. */
struct plexon_ruleset {
	struct plexon_rule *rules;
	uint64_t n_rules;
};

void plexon_ruleset_init(struct plexon_ruleset *rs);
void plexon_ruleset_free(struct plexon_ruleset *rs);
/* The new rule stays valid until the next rule is added. */
struct plexon_rule *plexon_ruleset_add_rule(struct plexon_ruleset *rs, uint32_t action,
					    uint64_t poison_tag);
/* VALUE points to a uint32_t (PID, PPID, UID, GID, SID, EVENT_SCOPE), a uint64_t (POISON), 16
 * bytes (COMM) or a NUL-terminated pattern (EXE, FILEPATH, POD_NAME, CONTAINER_IMAGE); it is
 * ignored for FILE_EXEC_CHANGE. */
int plexon_rule_add_field(struct plexon_rule *rule, uint64_t code, const void *value);
int plexon_ruleset_parse(struct plexon_ruleset *rs, FILE *stream, char *errbuf, size_t errsize);
struct plexon_rule *plexon_ruleset_eval(struct plexon_ruleset *rs, struct plexon_event *ev);
int plexon_rule_pattern_match(const struct plexon_rule_pattern *p, const char *text);


/* ---- Kubernetes metadata ---- */

struct plexon_pod *plexon_pod_lookup(struct plexon_queue *q, const char *uid);
struct plexon_pod *plexon_pod_get(struct plexon_queue *q, const char *uid);
struct plexon_container *plexon_container_lookup(struct plexon_queue *q, const char *id);
/* Starts plexon-kube-talker, found only in the system's own program folders, and returns the
 * read end of its output pipe for `kubefd`. */
int plexon_start_kube_talker(const char *kubeconfig, pid_t *pid);

/* ---- debug dumps: 0, or -1 at the first failed write ---- */

int plexon_event_dump(const struct plexon_event *ev, FILE *stream);
int plexon_dump_raw_events(struct plexon_queue *q, FILE *by_time, FILE *by_pidtime);
int plexon_dump_processes(struct plexon_queue *q, FILE *stream);

#ifdef __cplusplus
}
#endif

#endif

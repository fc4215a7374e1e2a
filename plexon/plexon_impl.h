/* Inside of the Plexon library: raw events, trees, caches, back ends and helpers. */
#ifndef PLEXON_IMPL_H
#define PLEXON_IMPL_H

#include "plexon.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLEXON_CONTAINER_OF(ptr, type, member) \
	((type *)(void *)((char *)(ptr) - offsetof(type, member)))

/* ---- utilities ---- */

#if defined(__GNUC__)
#define PLEXON_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define PLEXON_PRINTF(f, a)
#endif

void plexon_warn(int level, int with_errno, const char *func, int line, const char *fmt, ...)
	PLEXON_PRINTF(5, 6);
int plexon_verbosity(void);
void plexon_set_verbosity(int level);
void plexon_verbosity_from_env(void);
void plexon_libbpf_print_install(void);
struct bpf_map;
/* A descriptor of map M of the caller's own, which outlives M's object; -1 with errno when M's
 * key or value size is not KEY or VALUE. */
int plexon_map_fd_dup(const struct bpf_map *m, uint32_t key, uint32_t value);

#define pwarn(...) plexon_warn(1, 1, __func__, __LINE__, __VA_ARGS__)
#define pwarnx(...) plexon_warn(1, 0, __func__, __LINE__, __VA_ARGS__)
#define pdebugx(...) plexon_warn(2, 0, __func__, __LINE__, __VA_ARGS__)

ssize_t read_retry(int fd, void *buf, size_t size);
int write_all(int fd, const void *data, size_t size);
ssize_t readlink_at(int dirfd, const char *path, char *buf, size_t size);
int close_from(int first, int keep);
int all_digits(const char *text);
ssize_t read_file_at(int dirfd, const char *path, char *buf, size_t size);
int parse_u64(uint64_t *result, const char *text, int base);
char *find_prefixed_line(FILE *stream, const char *prefix);
char *find_prefixed_line_in_file(const char *path, const char *prefix);
char *load_fd_nostat(int fd, size_t *size);
char *load_fd_bounded(int fd, size_t max, size_t *size);
char *load_file_path_nostat(const char *path, size_t *size);
int ipv6_available(void);
const char *path_basename(const char *path);
int64_t clock_offset(int clock_a, int clock_b);
long long strtonum(const char *text, long long minimum, long long maximum, const char **errstr);
size_t plexon_strlcpy(char *dst, const char *src, size_t size);
size_t plexon_strlcat(char *dst, const char *src, size_t size);
void hex_dump(const void *bytes, size_t length, FILE *stream);
void *plexon_reallocarray(void *ptr, size_t count, size_t size);
uint64_t plexon_clock_ns(int clock);

/* ---- ordered trees ---- */

typedef int (*tree_cmp_fn)(const struct plexon_tree_link *a, const struct plexon_tree_link *b);
typedef int (*tree_key_fn)(const void *key, const struct plexon_tree_link *b);

struct plexon_tree_link *tree_insert(struct plexon_tree *t, struct plexon_tree_link *n,
				     tree_cmp_fn cmp);
void tree_insert_after(struct plexon_tree *t, struct plexon_tree_link *pos,
		       struct plexon_tree_link *n);
void tree_insert_before(struct plexon_tree *t, struct plexon_tree_link *pos,
			struct plexon_tree_link *n);
struct plexon_tree_link *tree_reinsert(struct plexon_tree *t, struct plexon_tree_link *n,
				       tree_cmp_fn cmp);
void tree_remove(struct plexon_tree *t, struct plexon_tree_link *n);
struct plexon_tree_link *tree_find(const struct plexon_tree *t, const void *key, tree_key_fn cmp);
struct plexon_tree_link *tree_nfind(const struct plexon_tree *t, const void *key, tree_key_fn cmp);
struct plexon_tree_link *tree_min(const struct plexon_tree *t);
struct plexon_tree_link *tree_max(const struct plexon_tree *t);
struct plexon_tree_link *tree_next(const struct plexon_tree_link *n);
struct plexon_tree_link *tree_prev(const struct plexon_tree_link *n);
/* Checks the balance and order invariants; 0 when they hold. */
int tree_check(const struct plexon_tree *t, tree_cmp_fn cmp);

/* ---- raw events ---- */

enum raw_type {
	RAW_EXEC = 1,
	RAW_NEW_TASK = 2,
	RAW_EXIT = 3,
	RAW_ID_CHANGE = 4,
	RAW_COMM = 5,
	RAW_EXEC_CONNECTOR = 6,
	RAW_SOCK_CONN = 7,
	RAW_PACKET = 8,
	RAW_FILE = 9,
	RAW_PTRACE = 10,
	RAW_MODULE_LOAD = 11,
	RAW_SHM = 12,
	RAW_TTY = 13,
	RAW_GETPID = 14,
	RAW_MPROTECT = 15,
};

struct raw_task {
	uint64_t cap_inheritable;
	uint64_t cap_permitted;
	uint64_t cap_effective;
	uint64_t cap_bset;
	uint64_t cap_ambient;
	uint64_t start_boottime;
	uint32_t uid;
	uint32_t gid;
	uint32_t suid;
	uint32_t sgid;
	uint32_t euid;
	uint32_t egid;
	uint32_t pgid;
	uint32_t sid;
	uint32_t ppid;
	int32_t exit_code;
	uint64_t exit_time;
	uint32_t tty_major;
	uint32_t tty_minor;
	uint32_t uts_inonum;
	uint32_t ipc_inonum;
	uint32_t mnt_inonum;
	uint32_t net_inonum;
	char *cwd;
	char *cgroup;
	char comm[16];
	char *env;
	uint64_t env_len;
};

struct raw_event {
	struct plexon_tree_link by_time;
	struct plexon_tree_link by_pidtime;
	struct {
		struct raw_event *first;
		struct raw_event **last;
	} agg_queue;
	struct {
		struct raw_event *next;
		struct raw_event **prev;
	} agg_entry;
	uint32_t opid;
	uint32_t pid;
	uint32_t tid;
	uint32_t cpu;
	uint64_t time;
	uint32_t type;
	union {
		struct {
			uint32_t exec_flags;
			char *filename;
			char *args;
			uint64_t args_len;
			struct raw_task task;
		} exec;
		struct raw_task task; /* NEW_TASK, EXIT, GETPID */
		struct {
			struct raw_task task;
			uint32_t change;
		} id_change;
		struct {
			char comm[16];
		} comm;
		struct {
			char *args;
			uint64_t args_len;
			struct raw_task task;
		} exec_connector;
		struct {
			struct plexon_sockaddr local;
			struct plexon_sockaddr remote;
			uint32_t conn;
			uint64_t bytes_received;
			uint64_t bytes_sent;
		} sock_conn;
		struct plexon_packet *packet;
		struct plexon_file *file;
		struct {
			int32_t child_pid;
			uint64_t request;
			uint64_t addr;
			uint64_t data;
		} ptrace;
		struct plexon_module *module;
		struct plexon_shm *shm;
		struct plexon_tty *tty;
		struct {
			uint64_t vm_start;
			uint64_t vm_end;
			uint64_t prev_prot;
			uint64_t req_prot;
			uint64_t eff_prot;
			uint64_t inode;
			uint32_t dev_major;
			uint32_t dev_minor;
			uint32_t file_backed;
			char *path;
		} mprotect;
	} u;
};

#define RAW_EXEC_TASK_VALID 0x1

struct raw_event *raw_event_alloc(uint32_t type);
int raw_event_insert(struct plexon_queue *q, struct raw_event *raw);
void raw_event_free(struct raw_event *raw);
/* What a back end does with each raw event it made: refuse one without a pid, insert it, and
 * free it when it cannot be inserted. Every refusal is counted as lost. */
int raw_event_submit(struct plexon_queue *q, struct raw_event *raw);
/* The task part of a process raw type, or null. */
struct raw_task *raw_event_task(struct raw_event *raw);
/* 1 when the oldest queued raw event may be taken out at `now`. */
int raw_event_due(const struct plexon_queue *q, const struct raw_event *oldest, uint64_t now);
/* Takes the oldest raw event out when it is due, with its run merged into it; null otherwise. */
struct raw_event *raw_event_take(struct plexon_queue *q, uint64_t now);
/* Converts R and its merged raw events into the current event and frees R: 0 when an event
 * came out, 1 when R makes no event, -1 when R was dropped (counted as lost). */
int raw_event_convert(struct plexon_queue *q, struct raw_event *raw);
void queue_event_clear(struct plexon_queue *q);
void queue_agg_table_init(struct plexon_queue *q);

int agg_always(struct raw_event *older, struct raw_event *newer);
int agg_once(struct raw_event *older, struct raw_event *newer);
int agg_once_no_idchange(struct raw_event *older, struct raw_event *newer);
int agg_file(struct raw_event *older, struct raw_event *newer);
int agg_tty(struct raw_event *older, struct raw_event *newer);

/* Records with their texts in one allocation; null texts stay null. */
struct plexon_file *plexon_file_alloc(const char *path, const char *old_path,
				      const char *sym_target);
struct plexon_module *plexon_module_alloc(const char *name, const char *version,
					  const char *srcversion);
struct plexon_shm *plexon_shm_alloc(uint32_t kind, const char *path);
struct plexon_packet *plexon_packet_alloc(const void *data, uint64_t cap_len);
struct plexon_tty *plexon_tty_alloc(const void *data, uint64_t length);

/* ---- collection ---- */

void gc_list_init(struct plexon_gc_list *list);
void gc_schedule(struct plexon_queue *q, struct plexon_gc *obj, uint64_t now);
void gc_unlink(struct plexon_queue *q, struct plexon_gc *obj);
uint64_t gc_collect(struct plexon_queue *q, uint64_t now);
void process_cache_sweep(struct plexon_queue *q, uint64_t now);

/* ---- processes ---- */

struct plexon_process *process_cache_get(struct plexon_queue *q, uint32_t pid, int create);
void process_cache_remove(struct plexon_queue *q, struct plexon_process *p);
void process_free(struct plexon_process *p);
void process_cache_free_all(struct plexon_queue *q);
int raw_event_process1(struct plexon_queue *q, struct raw_event *raw, struct plexon_event *ev);
int entry_leader_compute(struct plexon_queue *q, struct plexon_process *p);
int entry_leaders_build(struct plexon_queue *q);
void process_set_cgroup(struct plexon_process *p, char *cgroup);
const char *process_container_id(struct plexon_process *p);
int container_id_from_cgroup(const char *cgroup, char *buf, size_t size);
void process_entity_id(struct plexon_process *p);
int b64_encode(const void *bytes, size_t length, char *buf, size_t size);
int b64_decode(const char *text, void *buf, size_t size);

/* ---- sockets, /proc, users and groups ---- */

struct scraped_tcp {
	struct plexon_tree_link link;
	uint64_t inode;
	struct plexon_sockaddr local;
	struct plexon_sockaddr remote;
};

struct plexon_socket *socket_lookup(struct plexon_queue *q, const struct plexon_sockaddr *local,
				    const struct plexon_sockaddr *remote);
struct plexon_socket *socket_alloc_and_insert(struct plexon_queue *q,
					      const struct plexon_sockaddr *local,
					      const struct plexon_sockaddr *remote, uint32_t conn,
					      uint64_t bytes_received, uint64_t bytes_sent,
					      uint32_t pid, uint64_t time);
void socket_remove(struct plexon_queue *q, struct plexon_socket *s);
void socket_cache_free_all(struct plexon_queue *q);
int sproc_net_tcp(int family, struct plexon_tree *tree);
int sproc_net_tcp_parse(FILE *stream, int family, struct plexon_tree *tree);
void sproc_tcp_tree_free(struct plexon_tree *tree);
int sproc_scrape_processes(struct plexon_queue *q, struct plexon_tree *tcp);
int sproc_scrape_root(struct plexon_queue *q, struct plexon_tree *tcp, const char *proc_root);
int sproc_pid(struct plexon_queue *q, struct plexon_tree *tcp, uint32_t pid, int dirfd);
int plexon_passwd_populate(struct plexon_queue *q);
int plexon_group_populate(struct plexon_queue *q);
void plexon_users_free(struct plexon_queue *q);

/* ---- host information ---- */

int plexon_sysinfo_init(struct plexon_sysinfo *si);
int sysinfo_parse_os_release(FILE *stream, struct plexon_os_release *os);
void plexon_sysinfo_free(struct plexon_sysinfo *si);
/* Adds a text once, in first-seen order. */
int sysinfo_list_add(char ***list, size_t *count, const char *text);

/* ---- Kubernetes metadata ---- */

#define PLEXON_KUBE_BUFFER 4194304

struct plexon_kube {
	int fd;
	int readable;
	uint64_t last_read;
	char *buf;
	size_t fill;
	size_t consumed;
	size_t capacity;
	char *node_name;
	char *node_uid;
	char *zone;
	char *region;
	char *cloud_provider;
	char *cloud_project;
	char *numeric_project_id;
	char *cluster_name;
	char *cluster_uid;
	char *cluster_version;
};

struct cJSON;

/* Priming reads this clock instead of CLOCK_BOOTTIME when it is set (tests). */
extern uint64_t (*kube_prime_clock)(void);
/* Sets up and primes the state at open; on failure *WHAT names the step. */
int kube_open(struct plexon_queue *q, int fd, const char **what);
void kube_read_events(struct plexon_queue *q, uint64_t now);
/* Appends what fits of DATA behind the buffered bytes and applies the complete messages;
 * returns the bytes taken. */
size_t kube_feed(struct plexon_queue *q, const void *data, size_t len);
void kube_stop(struct plexon_queue *q);
/* Deletes every pod and container and frees the state; the pipe stays open. */
void kube_free(struct plexon_queue *q);
int kube_handle_pod(struct plexon_queue *q, const struct cJSON *obj);
struct plexon_pod *pod_insert(struct plexon_queue *q, const char *uid, const char *name,
			      const char *ns, const char *phase);
struct plexon_container *container_link(struct plexon_queue *q, const char *id,
					const char *pod_uid);
struct plexon_container *container_insert(struct plexon_queue *q, const char *id,
					  const char *pod_uid, const char *name,
					  const char *image);
int pod_schedule_gc(struct plexon_queue *q, const char *uid);
int container_schedule_gc(struct plexon_queue *q, const char *id);
int pod_delete(struct plexon_queue *q, struct plexon_pod *pod);
void container_delete(struct plexon_queue *q, struct plexon_container *c);
/* Links the process to the container of its container id, when the queue knows one. */
void process_container_link(struct plexon_queue *q, struct plexon_process *p);
void process_container_unlink(struct plexon_process *p);

/* ---- rule sets and the rule-file parser ---- */

/* Evaluates the rule set once per cached process, so that POISON rules tag what already runs,
 * then clears the counters of the other rules. */
void ruleset_prime(struct plexon_ruleset *rs, struct plexon_queue *q);

#define RULES_WORD_MAX 4096
#define RULES_ERROR_MAX 1024
#define RULES_STACK_INIT 200
#define RULES_STACK_MAX 10000

struct rules_string {
	struct rules_string *next;
	char text[];
};

struct rules_parse_ctx {
	FILE *in;
	struct plexon_ruleset *rs;
	struct plexon_rule *cur_rule;
	struct rules_string *strings;
	unsigned long line;
	unsigned long column;
	int newline_pending;
	int eof;
	int eof_returned;
	int error;
	char errbuf[RULES_ERROR_MAX];
	char word[RULES_WORD_MAX];
};

/* Records the first error only, with the position counted from 1. */
void plexon_parse(struct rules_parse_ctx *ctx, const char *fmt, ...) PLEXON_PRINTF(2, 3);
/* One token; a STRING's word goes to *word, owned by the context's string list. */
int rules_scan(struct rules_parse_ctx *ctx, char **word);
void rules_strings_free(struct rules_parse_ctx *ctx);
/* The generated parser: 0, 1 when aborted by an error, 2 when its stacks ran out. */
int rules_parse(struct rules_parse_ctx *ctx);

/* ---- queue ---- */

long plexon_clk_tck(void);
uint64_t queue_now(struct plexon_queue *q);
/* Opens with the given back-end open instead of the one the flags choose. */
int queue_open_with(struct plexon_queue *q, const struct plexon_queue_attr *attr,
		    int (*backend_open)(struct plexon_queue *q));
int queue_epoll_add(struct plexon_queue *q, int fd);
void queue_epoll_del(struct plexon_queue *q, int fd);

/* Back ends. A back end that is not built here fails its open with ENOTSUP. */
int be_ebpf_open(struct plexon_queue *q);
int be_kprobe_open(struct plexon_queue *q);
int be_sarnet_open(struct plexon_queue *q);

/* Test back end: raw events injected in any order and timing, a bounded ring that counts what
 * it cannot hold as lost, a clock set by hand and a trusted-pid table. */
int plexon_test_queue_open(struct plexon_queue *q, const struct plexon_queue_attr *attr);
int plexon_test_backend_inject(struct plexon_queue *q, struct raw_event *raw);
int plexon_test_backend_inject_bypass(struct plexon_queue *q, const void *record, size_t len);
void plexon_test_backend_set_time(struct plexon_queue *q, uint64_t now);
void plexon_test_backend_set_capacity(struct plexon_queue *q, size_t capacity);
size_t plexon_test_backend_pending(struct plexon_queue *q);
int plexon_test_backend_is_trusted(struct plexon_queue *q, uint32_t pid);

#ifdef __cplusplus
}
#endif

#endif

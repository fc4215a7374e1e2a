#define _GNU_SOURCE
#include "plexon_impl.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PROC_OF(l) PLEXON_CONTAINER_OF(l, struct plexon_process, link)

static int cmp_pid(const struct plexon_tree_link *a, const struct plexon_tree_link *b)
{
	uint32_t pa = PROC_OF(a)->pid, pb = PROC_OF(b)->pid;

	return pa < pb ? -1 : pa > pb;
}

static int key_pid(const void *key, const struct plexon_tree_link *b)
{
	uint32_t pa = *(const uint32_t *)key, pb = PROC_OF(b)->pid;

	return pa < pb ? -1 : pa > pb;
}

struct plexon_process *process_cache_get(struct plexon_queue *q, uint32_t pid, int create)
{
	struct plexon_tree_link *l = tree_find(&q->processes, &pid, key_pid);
	struct plexon_process *p;

	if (l != NULL)
		return PROC_OF(l);
	if (!create) {
		errno = ESRCH;
		return NULL;
	}
	p = calloc(1, sizeof(*p));
	if (p == NULL)
		return NULL;
	p->gc.gc_type = PLEXON_GC_PROCESS;
	p->pid = pid;
	if (tree_insert(&q->processes, &p->link, cmp_pid) != NULL) {
		pwarnx("collision, this is a bug");
		free(p);
		errno = EEXIST;
		return NULL;
	}
	return p;
}

void process_cache_remove(struct plexon_queue *q, struct plexon_process *p)
{
	tree_remove(&q->processes, &p->link);
	gc_unlink(q, &p->gc);
}

void process_free(struct plexon_process *p)
{
	if (p == NULL)
		return;
	process_container_unlink(p);
	free(p->exe);
	free(p->cwd);
	free(p->cmdline);
	free(p->cgroup);
	free(p->container_id);
	free(p->env);
	free(p);
}

void process_cache_free_all(struct plexon_queue *q)
{
	struct plexon_tree_link *l;

	while ((l = q->processes.root) != NULL) {
		struct plexon_process *p = PROC_OF(l);

		process_cache_remove(q, p);
		process_free(p);
	}
}

struct plexon_process *plexon_process_lookup(struct plexon_queue *q, uint32_t pid)
{
	struct plexon_process *p = process_cache_get(q, pid, 0);

	if (p != NULL)
		process_container_link(q, p);
	return p;
}

void plexon_process_iter_init(struct plexon_process_iter *it, struct plexon_queue *q)
{
	struct plexon_tree_link *l = tree_min(&q->processes);

	it->q = q;
	it->next = l != NULL ? PROC_OF(l) : NULL;
}

struct plexon_process *plexon_process_iter_next(struct plexon_process_iter *it)
{
	struct plexon_process *p = it->next;
	struct plexon_tree_link *l;

	if (p == NULL)
		return NULL;
	l = tree_next(&p->link);
	it->next = l != NULL ? PROC_OF(l) : NULL;
	process_container_link(it->q, p);
	return p;
}

void plexon_cmdline_iter_init(struct plexon_cmdline_iter *it, const char *buf, size_t len)
{
	it->buf = buf;
	it->len = buf != NULL ? len : 0;
	it->off = 0;
}

const char *plexon_cmdline_iter_next(struct plexon_cmdline_iter *it)
{
	const char *start, *nul;

	if (it->off >= it->len)
		return NULL;
	start = it->buf + it->off;
	nul = memchr(start, '\0', it->len - it->off);
	if (nul == NULL)
		return NULL;
	it->off += (size_t)(nul - start) + 1;
	return start;
}

const char *plexon_entry_leader_name(uint32_t type)
{
	static const char *const names[] = {"UNKNOWN", "INIT", "KTHREAD", "SSHD",
					    "SSM",     "CONTAINER", "TERM", "CONSOLE"};

	return type < sizeof(names) / sizeof(names[0]) ? names[type] : "?";
}

/* ---- Base64 ---- */

static const char b64_alphabet[] =
	"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_encode(const void *bytes, size_t length, char *buf, size_t size)
{
	const unsigned char *p = bytes;
	size_t need = (length + 2) / 3 * 4, o = 0;

	if (size < need + 1)
		return -1;
	for (size_t i = 0; i < length; i += 3) {
		uint32_t v = (uint32_t)p[i] << 16;
		size_t rest = length - i;

		if (rest > 1)
			v |= (uint32_t)p[i + 1] << 8;
		if (rest > 2)
			v |= p[i + 2];
		buf[o++] = b64_alphabet[(v >> 18) & 63];
		buf[o++] = b64_alphabet[(v >> 12) & 63];
		buf[o++] = rest > 1 ? b64_alphabet[(v >> 6) & 63] : '=';
		buf[o++] = rest > 2 ? b64_alphabet[v & 63] : '=';
	}
	buf[o] = '\0';
	return (int)o;
}

static int b64_value(char c)
{
	const char *at;

	if (c == '\0')
		return -1;
	at = strchr(b64_alphabet, c);
	return at != NULL ? (int)(at - b64_alphabet) : -1;
}

static int b64_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int b64_decode(const char *text, void *buf, size_t size)
{
	unsigned char *out = buf;
	int quartet[4], nq = 0, ended = 0;
	size_t n = 0;

	for (; *text != '\0'; text++) {
		uint32_t v;
		int pad;

		if (b64_space(*text))
			continue;
		if (ended)
			return -1;
		quartet[nq] = *text == '=' ? -2 : b64_value(*text);
		if (quartet[nq++] == -1)
			return -1;
		if (nq < 4)
			continue;
		nq = 0;
		if (quartet[0] < 0 || quartet[1] < 0 || (quartet[2] == -2 && quartet[3] != -2))
			return -1;
		pad = (quartet[2] == -2) + (quartet[3] == -2);
		v = (uint32_t)quartet[0] << 18 | (uint32_t)quartet[1] << 12 |
		    (uint32_t)(quartet[2] < 0 ? 0 : quartet[2]) << 6 |
		    (uint32_t)(quartet[3] < 0 ? 0 : quartet[3]);
		/* the bits under the padding must be zero */
		if (pad != 0 && (v & (pad == 2 ? 0xffffu : 0xffu)) != 0)
			return -1;
		for (int i = 0; i < 3 - pad; i++, n++) {
			if (out == NULL)
				continue;
			if (n >= size)
				return -1;
			out[n] = (unsigned char)(v >> (16 - 8 * i));
		}
		ended = pad != 0;
	}
	return nq == 0 ? (int)n : -1;
}

void process_entity_id(struct plexon_process *p)
{
	unsigned char raw[12];

	if (!(p->flags & PLEXON_PROCESS_PROC) || p->entity_id[0] != '\0')
		return;
	memcpy(raw, &p->pid, 4);
	memcpy(raw + 4, &p->time_boot, 8);
	if (b64_encode(raw, sizeof(raw), p->entity_id, sizeof(p->entity_id)) < 0)
		p->entity_id[0] = '\0';
}

/* ---- cgroups and containers ---- */

void process_set_cgroup(struct plexon_process *p, char *cgroup)
{
	if (p->cgroup != NULL && cgroup != NULL && strcmp(p->cgroup, cgroup) == 0) {
		free(cgroup);
		return;
	}
	process_container_unlink(p);
	free(p->container_id);
	p->container_id = NULL;
	p->container_id_done = 0;
	free(p->cgroup);
	p->cgroup = cgroup;
}

static const struct {
	const char *prefix;
	const char *runtime;
} runtimes[] = {
	{"docker-", "docker"},
	{"crio-", "cri-o"},
	{"libpod-", "cri-o"},
	{"cri-containerd-", "containerd"},
	{"containerd-", "containerd"},
};

int container_id_from_cgroup(const char *cgroup, char *buf, size_t size)
{
	const char *last, *slash = cgroup != NULL ? strrchr(cgroup, '/') : NULL;
	char *dot;
	int n;

	if (slash == NULL || slash[1] == '\0')
		return -1;
	last = slash + 1;
	for (size_t i = 0; i < sizeof(runtimes) / sizeof(runtimes[0]); i++) {
		size_t plen = strlen(runtimes[i].prefix);

		if (strncmp(last, runtimes[i].prefix, plen) != 0)
			continue;
		n = snprintf(buf, size, "%s://%s", runtimes[i].runtime, last + plen);
		if (n < 0 || (size_t)n >= size)
			return -1;
		dot = strrchr(buf, '.');
		if (dot == NULL)
			return -1;
		*dot = '\0';
		return 0;
	}
	return -1;
}

const char *process_container_id(struct plexon_process *p)
{
	char buf[255];

	if (p->container_id_done)
		return p->container_id;
	if (container_id_from_cgroup(p->cgroup, buf, sizeof(buf)) == 0)
		p->container_id = strdup(buf);
	p->container_id_done = 1;
	return p->container_id;
}

/* ---- entry leaders ---- */

static int is_prefix(const char *text, const char *prefix)
{
	return strncmp(text, prefix, strlen(prefix)) == 0;
}

static const char *exe_base(const char *exe)
{
	const char *slash = exe != NULL ? strrchr(exe, '/') : NULL;

	return slash != NULL ? slash + 1 : "";
}

enum tty_class { TTY_NONE, TTY_PTS, TTY_CONSOLE, TTY_SERIAL };

int entry_leader_compute(struct plexon_queue *q, struct plexon_process *p)
{
	enum tty_class tty = TTY_NONE;
	int session_leader = p->pid == p->sid;
	const char *base, *pbase;
	struct plexon_process *parent;

	if (!(q->flags & PLEXON_QF_ENTRY_LEADER))
		return 0;
	if (p->pid == 1) {
		p->entry_leader_type = PLEXON_EL_INIT;
		p->entry_leader = 1;
		return 0;
	}
	if (p->pid == 2 || p->ppid == 2) {
		p->entry_leader_type = PLEXON_EL_KTHREAD;
		p->entry_leader = session_leader ? p->sid : 2;
		return 0;
	}
	if (p->tty_major >= 136 && p->tty_major <= 143)
		tty = TTY_PTS;
	else if (p->tty_major == 4 && p->tty_minor <= 63)
		tty = TTY_CONSOLE;
	else if (p->tty_major == 4 && p->tty_minor <= 255)
		tty = TTY_SERIAL;
	base = exe_base(p->exe);
	if (session_leader &&
	    (tty == TTY_SERIAL || (tty == TTY_CONSOLE && strcmp(base, "login") == 0))) {
		p->entry_leader_type = PLEXON_EL_TERM;
		p->entry_leader = p->pid;
		return 0;
	}
	parent = process_cache_get(q, p->ppid, 0);
	if (parent == NULL || parent->entry_leader_type == PLEXON_EL_UNKNOWN)
		return -1;
	p->entry_leader_type = parent->entry_leader_type;
	p->entry_leader = parent->entry_leader;
	if (!session_leader || is_prefix(base, "runc") || is_prefix(base, "containerd-shim") ||
	    is_prefix(base, "calico-node") || is_prefix(base, "check-status") ||
	    is_prefix(base, "pause") || is_prefix(base, "conmon"))
		return 0;
	pbase = exe_base(parent->exe);
	if (tty == TTY_PTS && strcmp(pbase, "ssm-session-worker") == 0) {
		p->entry_leader_type = PLEXON_EL_SSM;
		p->entry_leader = p->pid;
	} else if (strcmp(pbase, "sshd") == 0 && strcmp(base, "sshd") != 0) {
		p->entry_leader_type = PLEXON_EL_SSHD;
		p->entry_leader = p->pid;
	} else if (is_prefix(pbase, "containerd-shim") || is_prefix(pbase, "runc") ||
		   is_prefix(pbase, "conmon")) {
		p->entry_leader_type = PLEXON_EL_CONTAINER;
		p->entry_leader = p->pid;
	}
	return 0;
}

int entry_leaders_build(struct plexon_queue *q)
{
	size_t count = 0, n = 0;
	uint32_t *list;
	struct plexon_tree_link *l;

	if (!(q->flags & PLEXON_QF_ENTRY_LEADER))
		return 0;
	for (l = tree_min(&q->processes); l != NULL; l = tree_next(l))
		count++;
	list = plexon_reallocarray(NULL, count + 1, sizeof(*list));
	if (list == NULL)
		return -1;
	for (l = tree_min(&q->processes); l != NULL; l = tree_next(l))
		if (PROC_OF(l)->ppid == 0)
			list[n++] = PROC_OF(l)->pid;
	/* Breadth first: a parent is always computed before its children. Each child is listed
	 * once, under the one parent its ppid names. */
	for (size_t i = 0; i < n; i++) {
		uint32_t parent = list[i];

		for (l = tree_min(&q->processes); l != NULL && n < count; l = tree_next(l)) {
			struct plexon_process *p = PROC_OF(l);

			if (p->ppid == parent && p->pid != parent && p->ppid != 0)
				list[n++] = p->pid;
		}
	}
	for (size_t i = 0; i < n; i++) {
		struct plexon_process *p = process_cache_get(q, list[i], 0);

		if (p == NULL) {
			free(list);
			return -1;
		}
		if (entry_leader_compute(q, p) < 0)
			pwarnx("unknown entry_leader for pid %d", (int)p->pid);
	}
	free(list);
	return 0;
}

/* ---- applying process raw events ---- */

static void task_copy(struct plexon_process *p, struct raw_task *t, int with_cwd)
{
	p->flags |= PLEXON_PROCESS_PROC;
	p->cap_inheritable = t->cap_inheritable;
	p->cap_permitted = t->cap_permitted;
	p->cap_effective = t->cap_effective;
	p->cap_bset = t->cap_bset;
	p->cap_ambient = t->cap_ambient;
	if (p->time_boot == 0)
		p->time_boot = t->start_boottime;
	p->ppid = t->ppid;
	p->uid = t->uid;
	p->gid = t->gid;
	p->suid = t->suid;
	p->sgid = t->sgid;
	p->euid = t->euid;
	p->egid = t->egid;
	p->pgid = t->pgid;
	p->sid = t->sid;
	p->tty_major = t->tty_major;
	p->tty_minor = t->tty_minor;
	p->uts_inonum = t->uts_inonum;
	p->ipc_inonum = t->ipc_inonum;
	p->mnt_inonum = t->mnt_inonum;
	p->net_inonum = t->net_inonum;
	if (t->cgroup != NULL) {
		process_set_cgroup(p, t->cgroup);
		t->cgroup = NULL;
	}
	if (t->env != NULL) {
		free(p->env);
		p->env = t->env;
		p->env_len = t->env_len;
		t->env = NULL;
	}
	if (with_cwd && t->cwd != NULL) {
		free(p->cwd);
		p->cwd = t->cwd;
		t->cwd = NULL;
	}
	process_entity_id(p);
	memcpy(p->comm, t->comm, sizeof(p->comm));
	p->comm[sizeof(p->comm) - 1] = '\0';
}

static void take_text(char **dst, char **src)
{
	if (*src == NULL)
		return;
	free(*dst);
	*dst = *src;
	*src = NULL;
}

static void take_cmdline(struct plexon_process *p, char **args, uint64_t len)
{
	if (*args == NULL || len == 0)
		return;
	free(p->cmdline);
	p->cmdline = *args;
	p->cmdline_len = len;
	(*args)[len - 1] = '\0';
	*args = NULL;
}

static char *dup_bytes(const char *src, size_t len)
{
	char *d;

	if (src == NULL || len == 0)
		return NULL;
	d = malloc(len);
	if (d != NULL)
		memcpy(d, src, len);
	return d;
}

static void fork_from_parent(struct plexon_queue *q, struct plexon_process *p, uint32_t ppid)
{
	struct plexon_process *parent = process_cache_get(q, ppid, 0);

	if (parent == NULL || parent == p)
		return;
	p->poison_tag = parent->poison_tag;
	memcpy(p->comm, parent->comm, sizeof(p->comm));
	free(p->exe);
	p->exe = parent->exe != NULL ? strdup(parent->exe) : NULL;
	free(p->cmdline);
	p->cmdline = dup_bytes(parent->cmdline, parent->cmdline_len);
	p->cmdline_len = p->cmdline != NULL ? parent->cmdline_len : 0;
}

/* The pid was reused: the record belongs to the new process now, keeps nothing of the old
 * one but its place in the cache, and must not be collected on behalf of the old one. */
/* A record whose exit was lost (a full ring drops it) would stay until its pid came back, which
 * on a host with a large pid_max may be never. Once a minute the records of pids that no longer
 * exist are collected as an exit's would be, after the same grace time; a later event of the pid
 * keeps or renews its record. */
#define PROCESS_SWEEP_PERIOD (60ull * 1000000000ull)

static int pid_exists(uint32_t pid)
{
	return kill((pid_t)pid, 0) == 0 || errno != ESRCH;
}

void process_cache_sweep(struct plexon_queue *q, uint64_t now)
{
	int (*alive)(uint32_t) = q->pid_alive != NULL ? q->pid_alive : pid_exists;
	struct plexon_process_iter it;
	struct plexon_process *p;

	if (q->last_sweep == 0 || now < q->last_sweep) {
		q->last_sweep = now != 0 ? now : 1;
		return;
	}
	if (now - q->last_sweep < PROCESS_SWEEP_PERIOD)
		return;
	q->last_sweep = now;
	plexon_process_iter_init(&it, q);
	while ((p = plexon_process_iter_next(&it)) != NULL) {
		if (p->gc.gc_time == 0 && !(p->flags & PLEXON_PROCESS_EXIT) && p->pid != 0 &&
		    !alive(p->pid))
			gc_schedule(q, &p->gc, now);
	}
}

static void process_reuse(struct plexon_queue *q, struct plexon_process *p)
{
	struct plexon_tree_link link = p->link;
	uint32_t pid = p->pid;

	process_set_cgroup(p, NULL);
	gc_unlink(q, &p->gc);
	free(p->exe);
	free(p->cmdline);
	free(p->cwd);
	free(p->env);
	memset(p, 0, sizeof(*p));
	p->gc.gc_type = PLEXON_GC_PROCESS;
	p->link = link;
	p->pid = pid;
}

int raw_event_process1(struct plexon_queue *q, struct raw_event *raw, struct plexon_event *ev)
{
	struct plexon_process *p = ev->process;

	/* An event of a record the sweep gave up on: the process lives after all. */
	if (p->gc.gc_time != 0 && !(p->flags & PLEXON_PROCESS_EXIT) && raw->type != RAW_EXIT &&
	    raw->type != RAW_NEW_TASK) {
		gc_unlink(q, &p->gc);
		p->gc.gc_time = 0;
	}
	switch (raw->type) {
	case RAW_EXEC:
		ev->events |= PLEXON_EVENT_EXEC;
		if (raw->u.exec.exec_flags & RAW_EXEC_TASK_VALID) {
			task_copy(p, &raw->u.exec.task, 1);
			take_text(&p->exe, &raw->u.exec.filename);
			take_cmdline(p, &raw->u.exec.args, raw->u.exec.args_len);
		} else {
			take_text(&p->exe, &raw->u.exec.filename);
		}
		break;
	case RAW_NEW_TASK:
		ev->events |= PLEXON_EVENT_FORK;
		if ((p->flags & PLEXON_PROCESS_EXIT) || p->gc.gc_time != 0)
			process_reuse(q, p);
		fork_from_parent(q, p, raw->u.task.ppid);
		task_copy(p, &raw->u.task, 1);
		break;
	case RAW_EXIT:
		ev->events |= PLEXON_EVENT_EXIT;
		p->flags |= PLEXON_PROCESS_EXIT;
		p->exit_code = raw->u.task.exit_code;
		if (raw->u.task.exit_time != 0)
			p->exit_time = raw->u.task.exit_time;
		task_copy(p, &raw->u.task, 0);
		break;
	case RAW_ID_CHANGE:
		ev->events |= PLEXON_EVENT_ID_CHANGE;
		ev->id_change |= raw->u.id_change.change;
		task_copy(p, &raw->u.id_change.task, 1);
		break;
	case RAW_COMM:
		ev->events |= PLEXON_EVENT_SETPROCTITLE;
		memcpy(p->comm, raw->u.comm.comm, sizeof(p->comm));
		p->comm[sizeof(p->comm) - 1] = '\0';
		break;
	case RAW_EXEC_CONNECTOR:
		ev->events |= PLEXON_EVENT_EXEC;
		take_cmdline(p, &raw->u.exec_connector.args, raw->u.exec_connector.args_len);
		break;
	case RAW_GETPID:
		ev->events |= PLEXON_EVENT_GETPID;
		task_copy(p, &raw->u.task, 1);
		break;
	default:
		pwarnx("unhandled raw_event type %d", (int)raw->type);
		return -1;
	}
	switch (raw->type) {
	case RAW_EXEC:
	case RAW_NEW_TASK:
	case RAW_EXEC_CONNECTOR:
		if (entry_leader_compute(q, p) < 0)
			pwarnx("unknown entry_leader for pid %d", (int)p->pid);
		break;
	case RAW_EXIT:
		if (p->gc.gc_time == 0)
			gc_schedule(q, &p->gc, queue_now(q));
		if (q->trust != NULL)
			q->trust->forget(q, p->pid);
		break;
	default:
		break;
	}
	return 0;
}

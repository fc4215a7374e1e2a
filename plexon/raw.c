#define _GNU_SOURCE
#include "plexon_impl.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#define RAW_BY_TIME(l) PLEXON_CONTAINER_OF(l, struct raw_event, by_time)
#define RAW_BY_PIDTIME(l) PLEXON_CONTAINER_OF(l, struct raw_event, by_pidtime)

static int cmp_time(const struct plexon_tree_link *a, const struct plexon_tree_link *b)
{
	uint64_t ta = RAW_BY_TIME(a)->time, tb = RAW_BY_TIME(b)->time;

	return ta < tb ? -1 : ta > tb;
}

static int cmp_pidtime(const struct plexon_tree_link *a, const struct plexon_tree_link *b)
{
	const struct raw_event *ra = RAW_BY_PIDTIME(a), *rb = RAW_BY_PIDTIME(b);

	if (ra->pid != rb->pid)
		return ra->pid < rb->pid ? -1 : 1;
	return ra->time < rb->time ? -1 : ra->time > rb->time;
}

struct raw_event *raw_event_alloc(uint32_t type)
{
	struct raw_event *raw;

	if (type == 0 || type > 15) {
		pwarnx("unhandled raw_type %d", (int)type);
		errno = EINVAL;
		return NULL;
	}
	raw = calloc(1, sizeof(*raw));
	if (raw == NULL)
		return NULL;
	raw->type = type;
	raw->agg_queue.first = NULL;
	raw->agg_queue.last = &raw->agg_queue.first;
	switch (type) {
	case RAW_NEW_TASK:
	case RAW_EXIT:
	case RAW_GETPID:
		raw->u.task.exit_code = -1;
		break;
	case RAW_ID_CHANGE:
		raw->u.id_change.task.exit_code = -1;
		break;
	default:
		break;
	}
	return raw;
}

struct raw_task *raw_event_task(struct raw_event *raw)
{
	switch (raw->type) {
	case RAW_EXEC:
		return &raw->u.exec.task;
	case RAW_NEW_TASK:
	case RAW_EXIT:
	case RAW_GETPID:
		return &raw->u.task;
	case RAW_ID_CHANGE:
		return &raw->u.id_change.task;
	case RAW_EXEC_CONNECTOR:
		return &raw->u.exec_connector.task;
	default:
		return NULL;
	}
}

int raw_event_insert(struct plexon_queue *q, struct raw_event *raw)
{
	int tries = 0;

	while (tree_insert(&q->raw_event_by_time, &raw->by_time, cmp_time) != NULL) {
		if (++tries >= 1000) {
			pwarnx("raw_event_by_time consecutive collisions, this is a bug, dropping event");
			q->stats.lost++;
			return -1;
		}
		raw->time++;
	}
	if (tree_insert(&q->raw_event_by_pidtime, &raw->by_pidtime, cmp_pidtime) != NULL) {
		pwarnx("collision on pidtime tree, this is a bug, dropping event");
		tree_remove(&q->raw_event_by_time, &raw->by_time);
		q->stats.lost++;
		return -1;
	}
	q->length++;
	q->stats.insertions++;
	return 0;
}

int raw_event_submit(struct plexon_queue *q, struct raw_event *raw)
{
	if (raw->pid == 0) {
		pwarnx("raw->pid is not set, did you forget me :( ?");
		raw_event_free(raw);
		q->stats.lost++;
		return -1;
	}
	if (raw_event_insert(q, raw) != 0) {
		raw_event_free(raw);
		return -1;
	}
	return 0;
}

static void raw_task_free(struct raw_task *t)
{
	free(t->cwd);
	free(t->cgroup);
	free(t->env);
}

static void tty_chain_free(struct plexon_tty *t)
{
	while (t != NULL) {
		struct plexon_tty *next = t->next;

		free(t);
		t = next;
	}
}

void raw_event_free(struct raw_event *raw)
{
	struct raw_event *a, *next;

	if (raw == NULL)
		return;
	switch (raw->type) {
	case RAW_EXEC:
		free(raw->u.exec.filename);
		free(raw->u.exec.args);
		raw_task_free(&raw->u.exec.task);
		break;
	case RAW_NEW_TASK:
	case RAW_EXIT:
	case RAW_GETPID:
		raw_task_free(&raw->u.task);
		break;
	case RAW_ID_CHANGE:
		raw_task_free(&raw->u.id_change.task);
		break;
	case RAW_COMM:
	case RAW_SOCK_CONN:
	case RAW_PTRACE:
		break;
	case RAW_EXEC_CONNECTOR:
		free(raw->u.exec_connector.args);
		raw_task_free(&raw->u.exec_connector.task);
		break;
	case RAW_PACKET:
		free(raw->u.packet);
		break;
	case RAW_FILE:
		free(raw->u.file);
		break;
	case RAW_MODULE_LOAD:
		free(raw->u.module);
		break;
	case RAW_SHM:
		free(raw->u.shm);
		break;
	case RAW_TTY:
		tty_chain_free(raw->u.tty);
		break;
	case RAW_MPROTECT:
		free(raw->u.mprotect.path);
		break;
	default:
		pwarnx("unhandled raw_type %d", (int)raw->type);
		break;
	}
	for (a = raw->agg_queue.first; a != NULL; a = next) {
		next = a->agg_entry.next;
		raw_event_free(a);
	}
	free(raw);
}

/* ---- hold rule ---- */

int raw_event_due(const struct plexon_queue *q, const struct raw_event *oldest, uint64_t now)
{
	int64_t length = q->length, max = q->max_length, hold_time = q->hold_time, hold;
	uint64_t age = now > oldest->time ? now - oldest->time : 0;

	if (length < max / 10) {
		hold = hold_time;
	} else if (length < 9 * (max / 10)) {
		if (max > hold_time)
			hold = hold_time - length / (max / hold_time) + 1;
		else
			hold = hold_time - length * (hold_time / max) + 1;
		if (hold < 0)
			return 1;
	} else {
		return 1;
	}
	return age >= (uint64_t)hold * 1000000ull;
}

/* ---- aggregation ---- */

static int absorbed_type(const struct raw_event *older, uint32_t type)
{
	for (const struct raw_event *a = older->agg_queue.first; a != NULL; a = a->agg_entry.next)
		if (a->type == type)
			return 1;
	return 0;
}

int agg_always(struct raw_event *older, struct raw_event *newer)
{
	(void)older;
	(void)newer;
	return 1;
}

int agg_once(struct raw_event *older, struct raw_event *newer)
{
	return !absorbed_type(older, newer->type);
}

int agg_once_no_idchange(struct raw_event *older, struct raw_event *newer)
{
	return !absorbed_type(older, newer->type) && !absorbed_type(older, RAW_ID_CHANGE);
}

int agg_file(struct raw_event *older, struct raw_event *newer)
{
	const struct plexon_file *a = older->u.file, *b = newer->u.file;

	if (a == NULL || b == NULL || a->inode != b->inode)
		return 0;
	if (((a->mode & 0111) != 0) != ((b->mode & 0111) != 0))
		return 0;
	if ((a->op_mask & (PLEXON_FILE_CREATE | PLEXON_FILE_MODIFY)) == 0 ||
	    (a->op_mask & (PLEXON_FILE_REMOVE | PLEXON_FILE_MOVE)) != 0)
		return 0;
	return (b->op_mask & (PLEXON_FILE_MODIFY | PLEXON_FILE_REMOVE)) != 0;
}

int agg_tty(struct raw_event *older, struct raw_event *newer)
{
	struct plexon_tty *a = older->u.tty, *b = newer->u.tty;

	if (a == NULL || b == NULL || a->major != b->major || a->minor != b->minor)
		return 0;
	if (a->truncated != 0 || b->truncated != 0 || a->total + b->length > 4095)
		return 0;
	a->total += b->length;
	return 1;
}

void queue_agg_table_init(struct plexon_queue *q)
{
	memset(q->agg, 0, sizeof(q->agg));
	if (q->flags & PLEXON_QF_MIN_AGG) {
		q->agg[RAW_EXEC][RAW_COMM] = agg_always;
		q->agg[RAW_EXEC][RAW_EXEC_CONNECTOR] = agg_once;
		q->agg[RAW_NEW_TASK][RAW_COMM] = agg_always;
		q->agg[RAW_ID_CHANGE][RAW_ID_CHANGE] = agg_always;
		q->agg[RAW_COMM][RAW_COMM] = agg_always;
		return;
	}
	q->agg[RAW_EXEC][RAW_EXIT] = agg_once;
	q->agg[RAW_EXEC][RAW_COMM] = agg_always;
	q->agg[RAW_EXEC][RAW_EXEC_CONNECTOR] = agg_once;
	q->agg[RAW_NEW_TASK][RAW_EXEC] = agg_once_no_idchange;
	q->agg[RAW_NEW_TASK][RAW_EXIT] = agg_once;
	q->agg[RAW_NEW_TASK][RAW_ID_CHANGE] = agg_always;
	q->agg[RAW_NEW_TASK][RAW_COMM] = agg_always;
	q->agg[RAW_NEW_TASK][RAW_EXEC_CONNECTOR] = agg_once_no_idchange;
	q->agg[RAW_ID_CHANGE][RAW_ID_CHANGE] = agg_always;
	q->agg[RAW_COMM][RAW_EXIT] = agg_once;
	q->agg[RAW_COMM][RAW_COMM] = agg_always;
	q->agg[RAW_FILE][RAW_FILE] = agg_file;
	q->agg[RAW_TTY][RAW_TTY] = agg_tty;
}

static void raw_event_unlink(struct plexon_queue *q, struct raw_event *raw)
{
	tree_remove(&q->raw_event_by_time, &raw->by_time);
	tree_remove(&q->raw_event_by_pidtime, &raw->by_pidtime);
	q->length--;
	q->stats.removals++;
}

static void can_aggregate(struct plexon_queue *q, struct raw_event *r)
{
	struct plexon_tree_link *l = tree_next(&r->by_pidtime);
	int merged = 0;

	while (l != NULL) {
		struct raw_event *s = RAW_BY_PIDTIME(l);
		plexon_agg_fn fn;

		if (s->pid != r->pid)
			break;
		if (r->type < 1 || r->type > 15 || s->type < 1 || s->type > 15) {
			pwarnx("type out of bounds p=%d c=%d", (int)r->type, (int)s->type);
			break;
		}
		fn = q->agg[r->type][s->type];
		if (fn == NULL || !fn(r, s))
			break;
		l = tree_next(l);
		raw_event_unlink(q, s);
		s->agg_entry.next = NULL;
		s->agg_entry.prev = r->agg_queue.last;
		*r->agg_queue.last = s;
		r->agg_queue.last = &s->agg_entry.next;
		merged = 1;
	}
	if (merged)
		q->stats.aggregations++;
	else
		q->stats.non_aggregations++;
	raw_event_unlink(q, r);
}

struct raw_event *raw_event_take(struct plexon_queue *q, uint64_t now)
{
	struct plexon_tree_link *l = tree_min(&q->raw_event_by_time);
	struct raw_event *r;

	if (l == NULL)
		return NULL;
	r = RAW_BY_TIME(l);
	if (!raw_event_due(q, r, now))
		return NULL;
	can_aggregate(q, r);
	return r;
}

/* ---- records ---- */

/* One allocation: the fixed record, then each non-null text, whose address goes to the record
 * field at the given offset. */
static void *alloc_with_texts(size_t fixed, size_t n, const char *const *texts,
			      const size_t *offsets)
{
	size_t size = fixed;
	char *obj, *cursor;

	for (size_t i = 0; i < n; i++)
		size += texts[i] != NULL ? strlen(texts[i]) + 1 : 0;
	obj = calloc(1, size);
	if (obj == NULL)
		return NULL;
	cursor = obj + fixed;
	for (size_t i = 0; i < n; i++) {
		char *at = NULL;

		if (texts[i] != NULL) {
			size_t len = strlen(texts[i]) + 1;

			at = cursor;
			memcpy(at, texts[i], len);
			cursor += len;
		}
		memcpy(obj + offsets[i], &at, sizeof(at));
	}
	return obj;
}

struct plexon_file *plexon_file_alloc(const char *path, const char *old_path,
				      const char *sym_target)
{
	const char *texts[] = {path, old_path, sym_target};
	const size_t offsets[] = {offsetof(struct plexon_file, path),
				  offsetof(struct plexon_file, old_path),
				  offsetof(struct plexon_file, sym_target)};

	return alloc_with_texts(sizeof(struct plexon_file), 3, texts, offsets);
}

struct plexon_module *plexon_module_alloc(const char *name, const char *version,
					  const char *srcversion)
{
	const char *texts[] = {name, version, srcversion};
	const size_t offsets[] = {offsetof(struct plexon_module, name),
				  offsetof(struct plexon_module, version),
				  offsetof(struct plexon_module, srcversion)};

	return alloc_with_texts(sizeof(struct plexon_module), 3, texts, offsets);
}

struct plexon_shm *plexon_shm_alloc(uint32_t kind, const char *path)
{
	const size_t offset = offsetof(struct plexon_shm, path);
	struct plexon_shm *s = alloc_with_texts(sizeof(struct plexon_shm), 1, &path, &offset);

	if (s != NULL)
		s->kind = kind;
	return s;
}

struct plexon_packet *plexon_packet_alloc(const void *data, uint64_t cap_len)
{
	struct plexon_packet *p = calloc(1, sizeof(*p) + cap_len);

	if (p == NULL)
		return NULL;
	p->cap_len = cap_len;
	p->orig_len = cap_len;
	if (cap_len > 0)
		memcpy(p->data, data, cap_len);
	return p;
}

struct plexon_tty *plexon_tty_alloc(const void *data, uint64_t length)
{
	struct plexon_tty *t = calloc(1, sizeof(*t) + length + 1);

	if (t == NULL)
		return NULL;
	t->length = length;
	t->total = length;
	if (length > 0)
		memcpy(t->data, data, length);
	t->data[length] = '\0';
	return t;
}

/* ---- conversion ---- */

void queue_event_clear(struct plexon_queue *q)
{
	struct plexon_event *ev = &q->event;

	free(ev->packet);
	free(ev->file);
	free(ev->mprotect_path);
	free(ev->module);
	free(ev->shm);
	tty_chain_free(ev->tty);
	memset(ev, 0, sizeof(*ev));
}

static struct raw_event *last_of_run(struct raw_event *r)
{
	struct raw_event *last = r;

	for (struct raw_event *a = r->agg_queue.first; a != NULL; a = a->agg_entry.next)
		last = a;
	return last;
}

static int convert_sock_conn(struct plexon_queue *q, struct raw_event *r)
{
	struct plexon_event *ev = &q->event;
	const struct plexon_sockaddr *local = &r->u.sock_conn.local;
	const struct plexon_sockaddr *remote = &r->u.sock_conn.remote;
	uint32_t conn = r->u.sock_conn.conn;
	struct plexon_socket *s = socket_lookup(q, local, remote);

	switch (conn) {
	case PLEXON_CONN_CLOSED:
		if (s == NULL) {
			s = socket_alloc_and_insert(q, local, remote, PLEXON_CONN_CLOSED,
						    r->u.sock_conn.bytes_received,
						    r->u.sock_conn.bytes_sent, r->pid, r->time);
			if (s == NULL) {
				pwarn("socket_alloc");
				return -1;
			}
		}
		if (s->close_time == 0)
			s->close_time = r->time;
		s->bytes_received = r->u.sock_conn.bytes_received;
		s->bytes_sent = r->u.sock_conn.bytes_sent;
		if (s->gc.gc_time == 0)
			gc_schedule(q, &s->gc, queue_now(q));
		ev->events |= PLEXON_EVENT_SOCK_CONN_CLOSED;
		break;
	case PLEXON_CONN_ACCEPTED:
	case PLEXON_CONN_CONNECT:
		if (s != NULL) {
			if (s->pid_origin == r->pid && s->conn == PLEXON_CONN_SCRAPED) {
				s->pid_last_use = r->pid;
				return 1;
			}
			pwarnx("evicting possibly old socket");
			socket_remove(q, s);
		}
		s = socket_alloc_and_insert(q, local, remote, conn, 0, 0, r->pid, r->time);
		if (s == NULL) {
			pwarn("socket_alloc");
			return -1;
		}
		ev->events |= PLEXON_EVENT_SOCK_CONN_ESTABLISHED;
		break;
	default:
		pwarnx("invalid conn->conn %d\n", (int)conn);
		return -1;
	}
	s->pid_last_use = r->pid;
	ev->socket = s;
	ev->process = process_cache_get(q, s->pid_origin, 0);
	return 0;
}

static int convert(struct plexon_queue *q, struct raw_event *r)
{
	struct plexon_event *ev = &q->event;
	struct plexon_process *p;

	switch (r->type) {
	case RAW_EXEC:
	case RAW_NEW_TASK:
	case RAW_EXIT:
	case RAW_ID_CHANGE:
	case RAW_COMM:
	case RAW_EXEC_CONNECTOR:
	case RAW_GETPID:
		p = process_cache_get(q, r->pid, 1);
		if (p == NULL)
			return -1;
		ev->process = p;
		raw_event_process1(q, r, ev);
		for (struct raw_event *a = r->agg_queue.first; a != NULL; a = a->agg_entry.next)
			raw_event_process1(q, a, ev);
		return 0;
	case RAW_SOCK_CONN:
		return convert_sock_conn(q, r);
	default:
		break;
	}
	ev->process = process_cache_get(q, r->pid, 0);
	switch (r->type) {
	case RAW_PACKET:
		if (r->u.packet == NULL) {
			pwarnx("plexon_packet is null");
			return -1;
		}
		ev->packet = r->u.packet;
		r->u.packet = NULL;
		ev->events |= PLEXON_EVENT_PACKET;
		return 0;
	case RAW_FILE: {
		struct raw_event *last = last_of_run(r);
		uint32_t op = 0, change = 0;

		if (r->u.file == NULL) {
			pwarnx("plexon_file is null");
			return -1;
		}
		for (struct raw_event *a = r; a != NULL;
		     a = a == r ? r->agg_queue.first : a->agg_entry.next) {
			if (a->u.file != NULL) {
				op |= a->u.file->op_mask;
				change |= a->u.file->change_mask;
			}
		}
		if (last->u.file == NULL)
			last = r;
		ev->file = last->u.file;
		last->u.file = NULL;
		ev->file->op_mask = op;
		ev->file->change_mask = change;
		ev->events |= PLEXON_EVENT_FILE;
		return 0;
	}
	case RAW_PTRACE:
		ev->ptrace_pid = r->u.ptrace.child_pid;
		ev->ptrace_request = r->u.ptrace.request;
		ev->ptrace_addr = r->u.ptrace.addr;
		ev->ptrace_data = r->u.ptrace.data;
		ev->events |= PLEXON_EVENT_PTRACE;
		return 0;
	case RAW_MODULE_LOAD:
		ev->module = r->u.module;
		r->u.module = NULL;
		ev->events |= PLEXON_EVENT_MODULE_LOAD;
		return 0;
	case RAW_SHM:
		ev->shm = r->u.shm;
		r->u.shm = NULL;
		ev->events |= PLEXON_EVENT_SHM;
		return 0;
	case RAW_TTY: {
		struct plexon_tty **tail;

		if (r->u.tty == NULL) {
			pwarnx("plexon_tty is null");
			return -1;
		}
		ev->tty = r->u.tty;
		r->u.tty = NULL;
		tail = &ev->tty->next;
		for (struct raw_event *a = r->agg_queue.first; a != NULL; a = a->agg_entry.next) {
			if (a->u.tty == NULL)
				continue;
			while (*tail != NULL)
				tail = &(*tail)->next;
			*tail = a->u.tty;
			a->u.tty = NULL;
		}
		ev->events |= PLEXON_EVENT_TTY;
		return 0;
	}
	case RAW_MPROTECT:
		ev->mprotect_vm_start = r->u.mprotect.vm_start;
		ev->mprotect_vm_end = r->u.mprotect.vm_end;
		ev->mprotect_prev_prot = r->u.mprotect.prev_prot;
		ev->mprotect_req_prot = r->u.mprotect.req_prot;
		ev->mprotect_eff_prot = r->u.mprotect.eff_prot;
		ev->mprotect_inode = r->u.mprotect.inode;
		ev->mprotect_dev_major = r->u.mprotect.dev_major;
		ev->mprotect_dev_minor = r->u.mprotect.dev_minor;
		ev->mprotect_file_backed = r->u.mprotect.file_backed;
		ev->mprotect_path = r->u.mprotect.path;
		r->u.mprotect.path = NULL;
		ev->events |= PLEXON_EVENT_MPROTECT;
		return 0;
	default:
		pwarnx("unhandled raw->type: %d", (int)r->type);
		return -1;
	}
}

int raw_event_convert(struct plexon_queue *q, struct raw_event *r)
{
	int rc = convert(q, r);

	if (rc == 0)
		q->event.time = r->time;
	else if (rc < 0)
		q->stats.lost++;
	raw_event_free(r);
	return rc;
}

/* ---- collection ---- */

void gc_list_init(struct plexon_gc_list *list)
{
	list->first = NULL;
	list->last = &list->first;
}

void gc_schedule(struct plexon_queue *q, struct plexon_gc *obj, uint64_t now)
{
	if (obj->gc_time != 0)
		return;
	obj->gc_time = now != 0 ? now : 1;
	obj->next = NULL;
	obj->prev = q->gc.last;
	*q->gc.last = obj;
	q->gc.last = &obj->next;
}

void gc_unlink(struct plexon_queue *q, struct plexon_gc *obj)
{
	if (obj->prev == NULL)
		return;
	if (obj->next != NULL)
		obj->next->prev = obj->prev;
	else
		q->gc.last = obj->prev;
	*obj->prev = obj->next;
	obj->next = NULL;
	obj->prev = NULL;
}

uint64_t gc_collect(struct plexon_queue *q, uint64_t now)
{
	uint64_t n = 0;
	struct plexon_gc *obj;

	while ((obj = q->gc.first) != NULL) {
		uint64_t age = now > obj->gc_time ? now - obj->gc_time : 0;

		if (age < q->cache_grace_time)
			break;
		switch (obj->gc_type) {
		case PLEXON_GC_PROCESS: {
			struct plexon_process *p = PLEXON_CONTAINER_OF(obj, struct plexon_process, gc);

			process_cache_remove(q, p);
			process_free(p);
			break;
		}
		case PLEXON_GC_SOCKET:
			socket_remove(q, PLEXON_CONTAINER_OF(obj, struct plexon_socket, gc));
			break;
		case PLEXON_GC_POD:
			pod_delete(q, PLEXON_CONTAINER_OF(obj, struct plexon_pod, gc));
			break;
		case PLEXON_GC_CONTAINER:
			container_delete(q, PLEXON_CONTAINER_OF(obj, struct plexon_container, gc));
			break;
		default:
			pwarnx("invalid gc_type %d, will leak", (int)obj->gc_type);
			gc_unlink(q, obj);
			break;
		}
		n++;
	}
	q->stats.garbage_collections += n;
	return n;
}

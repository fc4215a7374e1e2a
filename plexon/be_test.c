/* Back end for tests: stands in for the kernel ring. Raw events are injected in any order and
 * timing, wait in a bounded ring (what does not fit is lost, as with a kernel ring), and
 * become readable through an eventfd in the queue's epoll set. The clock is set by hand. */
#define _GNU_SOURCE
#include "plexon_impl.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

struct bypass_record {
	struct bypass_record *next;
	size_t len;
	unsigned char data[];
};

struct test_backend {
	int efd;
	struct raw_event *first;
	struct raw_event **last;
	size_t pending;
	size_t capacity;
	uint64_t lost;
	uint64_t now;
	struct bypass_record *bfirst;
	struct bypass_record **blast;
	struct bypass_record *current;
	uint32_t *trusted;
	size_t n_trusted;
};

static struct test_backend *state(struct plexon_queue *q)
{
	return q->backend;
}

static uint64_t test_now(struct plexon_queue *q)
{
	return state(q)->now;
}

static void signal_ready(struct test_backend *t)
{
	uint64_t one = 1;

	if (write(t->efd, &one, sizeof(one)) < 0)
		pwarn("eventfd write");
}

static void drain_ready(struct test_backend *t)
{
	uint64_t v;

	if (read(t->efd, &v, sizeof(v)) < 0 && errno != EAGAIN)
		pwarn("eventfd read");
}

static int test_populate(struct plexon_queue *q)
{
	struct test_backend *t = state(q);
	int consumed = 0;

	if (q->flags & PLEXON_QF_BYPASS) {
		struct bypass_record *b = t->bfirst;

		free(t->current);
		t->current = NULL;
		if (b == NULL)
			return 0;
		t->bfirst = b->next;
		if (t->bfirst == NULL) {
			t->blast = &t->bfirst;
			drain_ready(t);
		}
		t->current = b;
		q->event.events = PLEXON_EVENT_BYPASS;
		q->event.bypass = b->data;
		q->event.bypass_len = b->len;
		return 1;
	}
	while (t->first != NULL && q->length < q->max_length) {
		struct raw_event *r = t->first;

		t->first = r->agg_entry.next;
		if (t->first == NULL)
			t->last = &t->first;
		t->pending--;
		r->agg_entry.next = NULL;
		r->agg_entry.prev = NULL;
		raw_event_submit(q, r);
		consumed++;
	}
	if (t->first == NULL)
		drain_ready(t);
	return consumed;
}

static int test_update_stats(struct plexon_queue *q)
{
	struct test_backend *t = state(q);

	q->stats.lost += t->lost;
	t->lost = 0;
	return 0;
}

static void test_close(struct plexon_queue *q)
{
	struct test_backend *t = state(q);
	struct raw_event *r, *rn;
	struct bypass_record *b, *bn;

	if (t == NULL)
		return;
	queue_epoll_del(q, t->efd);
	close(t->efd);
	for (r = t->first; r != NULL; r = rn) {
		rn = r->agg_entry.next;
		raw_event_free(r);
	}
	for (b = t->bfirst; b != NULL; b = bn) {
		bn = b->next;
		free(b);
	}
	free(t->current);
	free(t->trusted);
	free(t);
	q->backend = NULL;
}

static int trust_add(struct plexon_queue *q, int32_t pid)
{
	struct test_backend *t = state(q);
	uint32_t *grown;

	if (plexon_test_backend_is_trusted(q, (uint32_t)pid))
		return 0;
	grown = plexon_reallocarray(t->trusted, t->n_trusted + 1, sizeof(*grown));
	if (grown == NULL)
		return -1;
	grown[t->n_trusted++] = (uint32_t)pid;
	t->trusted = grown;
	return 0;
}

static int trust_clear(struct plexon_queue *q)
{
	state(q)->n_trusted = 0;
	return 0;
}

static void trust_forget(struct plexon_queue *q, uint32_t pid)
{
	struct test_backend *t = state(q);

	for (size_t i = 0; i < t->n_trusted; i++) {
		if (t->trusted[i] == pid) {
			t->trusted[i] = t->trusted[--t->n_trusted];
			return;
		}
	}
}

static const struct plexon_queue_ops test_ops = {NULL, test_populate, test_update_stats,
						 test_close, NULL};
static const struct plexon_trust_ops test_trust_ops = {trust_add, trust_clear, trust_forget};

static int test_open(struct plexon_queue *q)
{
	struct test_backend *t = calloc(1, sizeof(*t));

	if (t == NULL)
		return -1;
	t->efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (t->efd == -1) {
		free(t);
		return -1;
	}
	if (queue_epoll_add(q, t->efd) != 0) {
		int saved = errno;

		close(t->efd);
		free(t);
		errno = saved;
		return -1;
	}
	t->last = &t->first;
	t->blast = &t->bfirst;
	t->capacity = (size_t)1 << 20;
	t->now = plexon_clock_ns(CLOCK_BOOTTIME);
	q->backend = t;
	q->ops = &test_ops;
	q->trust = &test_trust_ops;
	q->now = test_now;
	q->stats.backend = (uint32_t)(q->flags & (PLEXON_QF_KPROBE | PLEXON_QF_EBPF |
						  PLEXON_QF_SARNET));
	return 0;
}

int plexon_test_queue_open(struct plexon_queue *q, const struct plexon_queue_attr *attr)
{
	return queue_open_with(q, attr, test_open);
}

int plexon_test_backend_inject(struct plexon_queue *q, struct raw_event *raw)
{
	struct test_backend *t = state(q);

	if (t->pending >= t->capacity) {
		raw_event_free(raw);
		t->lost++;
		errno = ENOBUFS;
		return -1;
	}
	raw->agg_entry.next = NULL;
	*t->last = raw;
	t->last = &raw->agg_entry.next;
	if (t->pending++ == 0)
		signal_ready(t);
	return 0;
}

int plexon_test_backend_inject_bypass(struct plexon_queue *q, const void *record, size_t len)
{
	struct test_backend *t = state(q);
	struct bypass_record *b = malloc(sizeof(*b) + len);

	if (b == NULL)
		return -1;
	b->next = NULL;
	b->len = len;
	memcpy(b->data, record, len);
	if (t->bfirst == NULL)
		signal_ready(t);
	*t->blast = b;
	t->blast = &b->next;
	return 0;
}

void plexon_test_backend_set_time(struct plexon_queue *q, uint64_t now)
{
	state(q)->now = now;
}

void plexon_test_backend_set_capacity(struct plexon_queue *q, size_t capacity)
{
	state(q)->capacity = capacity;
}

size_t plexon_test_backend_pending(struct plexon_queue *q)
{
	return state(q)->pending;
}

int plexon_test_backend_is_trusted(struct plexon_queue *q, uint32_t pid)
{
	struct test_backend *t = state(q);

	for (size_t i = 0; i < t->n_trusted; i++)
		if (t->trusted[i] == pid)
			return 1;
	return 0;
}

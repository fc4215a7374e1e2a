#define _GNU_SOURCE
#include "plexon_impl.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static atomic_long clk_tck;
static _Atomic int64_t epoch;
static _Atomic uint64_t epoch_sampled;

long plexon_clk_tck(void)
{
	return atomic_load_explicit(&clk_tck, memory_order_relaxed);
}

int64_t plexon_boottime_epoch(void)
{
	uint64_t now = plexon_clock_ns(CLOCK_MONOTONIC_COARSE);
	int64_t kept = atomic_load(&epoch);
	uint64_t last = atomic_load(&epoch_sampled);
	int64_t fresh, diff;

	if (kept != 0 && now - last <= 9999999)
		return kept;
	fresh = clock_offset(CLOCK_REALTIME, CLOCK_BOOTTIME);
	atomic_store(&epoch_sampled, now);
	if (fresh <= 0)
		return kept;
	diff = fresh > kept ? fresh - kept : kept - fresh;
	if (diff > 10000000) {
		if (!atomic_compare_exchange_strong(&epoch, &kept, fresh))
			return kept;
		return fresh;
	}
	return kept;
}

static int plexon_init(void)
{
	if (plexon_clk_tck() == 0) {
		long hz = sysconf(_SC_CLK_TCK);

		if (hz <= 0) {
			pwarn("sysconf(_SC_CLK_TCK)");
			return -1;
		}
		atomic_store_explicit(&clk_tck, hz, memory_order_relaxed);
	}
	if (plexon_boottime_epoch() == 0) {
		errno = ERANGE;
		pwarnx("can't sample the boottime epoch");
		return -1;
	}
	return 0;
}

static uint64_t boottime_now(struct plexon_queue *q)
{
	(void)q;
	return plexon_clock_ns(CLOCK_BOOTTIME);
}

uint64_t queue_now(struct plexon_queue *q)
{
	return q->now != NULL ? q->now(q) : boottime_now(q);
}

static int null_op(struct plexon_queue *q)
{
	(void)q;
	return 0;
}

static void null_close(struct plexon_queue *q)
{
	(void)q;
}

static const struct plexon_queue_ops null_ops = {null_op, null_op, null_op, null_close, NULL};

void plexon_queue_default_attr(struct plexon_queue_attr *attr)
{
	memset(attr, 0, sizeof(*attr));
	attr->flags = PLEXON_QF_EBPF;
	attr->max_length = 10000;
	attr->cache_grace_time = 4000;
	attr->hold_time = 1000;
	attr->max_env = 4096;
	attr->kubefd = -1;
	attr->ruleset = NULL;
}

void plexon_queue_init_null(struct plexon_queue *q)
{
	memset(q, 0, sizeof(*q));
	q->max_length = 1;
	q->epollfd = -1;
	gc_list_init(&q->gc);
	q->ops = &null_ops;
}

static int attr_valid(const struct plexon_queue_attr *a)
{
	int backend = a->flags & (PLEXON_QF_KPROBE | PLEXON_QF_EBPF | PLEXON_QF_SARNET);

	if (a->flags & PLEXON_QF_BYPASS) {
		if ((a->flags & 0x401f) != PLEXON_QF_EBPF || a->kubefd != -1)
			return 0;
	} else if (a->max_length <= 0) {
		return 0;
	}
	if (backend != PLEXON_QF_KPROBE && backend != PLEXON_QF_EBPF && backend != PLEXON_QF_SARNET)
		return 0;
	return a->cache_grace_time >= 0 && a->hold_time >= 10;
}

int queue_epoll_add(struct plexon_queue *q, int fd)
{
	struct epoll_event ev;

	memset(&ev, 0, sizeof(ev));
	ev.events = EPOLLIN;
	ev.data.fd = fd;
	return epoll_ctl(q->epollfd, EPOLL_CTL_ADD, fd, &ev);
}

void queue_epoll_del(struct plexon_queue *q, int fd)
{
	if (q->epollfd != -1)
		epoll_ctl(q->epollfd, EPOLL_CTL_DEL, fd, NULL);
}

static int scrape(struct plexon_queue *q)
{
	struct plexon_tree tcp = {NULL};
	int rc = 0;

	if (q->flags & PLEXON_QF_SOCK) {
		rc = sproc_net_tcp(AF_INET, &tcp);
		if (rc == 0 && ipv6_available())
			rc = sproc_net_tcp(AF_INET6, &tcp);
	}
	if (rc == 0)
		rc = sproc_scrape_processes(q, (q->flags & PLEXON_QF_SOCK) ? &tcp : NULL);
	sproc_tcp_tree_free(&tcp);
	return rc;
}

static int open_fail(struct plexon_queue *q, const char *what)
{
	int saved = errno;

	pwarn("%s", what);
	plexon_queue_close(q);
	errno = saved;
	return -1;
}

int queue_open_with(struct plexon_queue *q, const struct plexon_queue_attr *attr,
		    int (*backend_open)(struct plexon_queue *q))
{
	struct plexon_queue_attr defaults;
	struct timespec ts;
	const char *what;

	plexon_verbosity_from_env();
	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		return -1;
	if (attr == NULL) {
		plexon_queue_default_attr(&defaults);
		attr = &defaults;
	}
	if (!attr_valid(attr)) {
		errno = EINVAL;
		return -1;
	}
	if (plexon_init() != 0)
		return -1;

	plexon_queue_init_null(q);
	q->ops = NULL;
	q->flags = attr->flags;
	q->max_length = (attr->flags & PLEXON_QF_BYPASS) ? 1 : (uint32_t)attr->max_length;
	q->cache_grace_time = (uint64_t)attr->cache_grace_time * 1000000ull;
	q->hold_time = (uint32_t)attr->hold_time;
	q->max_env = attr->max_env;
	q->ruleset = attr->ruleset;
	queue_agg_table_init(q);

	q->epollfd = epoll_create1(EPOLL_CLOEXEC);
	if (q->epollfd == -1)
		return open_fail(q, "can't create epollfd");
	if (attr->kubefd != -1 && kube_open(q, attr->kubefd, &what) != 0)
		return open_fail(q, what);

	if (backend_open == NULL) {
		if (q->flags & PLEXON_QF_EBPF) {
			backend_open = be_ebpf_open;
			what = "can't open the ebpf backend";
		} else if (q->flags & PLEXON_QF_KPROBE) {
			backend_open = be_kprobe_open;
			what = "can't open the kprobe backend";
		} else {
			backend_open = be_sarnet_open;
			what = "can't open the sarnet backend";
		}
	} else {
		what = "can't open the backend";
	}
	if (backend_open(q) != 0)
		return open_fail(q, what);

	if (!(q->flags & PLEXON_QF_BYPASS)) {
		if (scrape(q) != 0)
			return open_fail(q, "can't scrape /proc");
		if (entry_leaders_build(q) != 0)
			return open_fail(q, "can't compute entry leaders");
		if (q->pkube != NULL) {
			struct plexon_process_iter it;

			plexon_process_iter_init(&it, q);
			while (plexon_process_iter_next(&it) != NULL)
				;
		}
	}
	plexon_passwd_populate(q);
	plexon_group_populate(q);
	if (plexon_sysinfo_init(&q->sysinfo) != 0)
		pwarnx("Can't init plexon_sysinfo, not fatal");
	if (q->ruleset != NULL)
		ruleset_prime(q->ruleset, q);
	return 0;
}

int plexon_queue_open(struct plexon_queue *q, struct plexon_queue_attr *attr)
{
	if (attr != NULL && (attr->flags & PLEXON_QF_BYPASS) && attr_valid(attr))
		attr->max_length = 1;
	return queue_open_with(q, attr, NULL);
}

int plexon_queue_populate(struct plexon_queue *q)
{
	if (q->ops == NULL)
		return 0;
	return q->ops->populate(q);
}

struct plexon_event *plexon_queue_get_event1(struct plexon_queue *q)
{
	uint64_t now = queue_now(q);
	struct raw_event *r;

	gc_collect(q, now);
	process_cache_sweep(q, now);
	if (q->flags & PLEXON_QF_BYPASS) {
		q->event.events = 0;
		q->event.bypass = NULL;
		q->event.bypass_len = 0;
		return plexon_queue_populate(q) > 0 ? &q->event : NULL;
	}
	kube_read_events(q, now);
	if (plexon_queue_populate(q) < 0)
		pwarnx("populate failed");
	for (;;) {
		struct plexon_rule *rule;

		queue_event_clear(q);
		r = raw_event_take(q, now);
		if (r == NULL)
			return NULL;
		if (raw_event_convert(q, r) != 0)
			return NULL;
		if (q->event.process != NULL)
			process_container_link(q, q->event.process);
		if (q->ruleset == NULL)
			return &q->event;
		rule = plexon_ruleset_eval(q->ruleset, &q->event);
		if (rule == NULL || rule->action != PLEXON_RA_DROP)
			return &q->event;
	}
}

int plexon_queue_get_epollfd(const struct plexon_queue *q)
{
	return q->epollfd;
}

uint32_t plexon_queue_poll_after_us(struct plexon_queue *q)
{
	if (q->ops == NULL || q->ops->poll_after_us == NULL)
		return 0;
	return q->ops->poll_after_us(q);
}

int plexon_queue_block(struct plexon_queue *q)
{
	struct epoll_event ev;
	uint32_t after_us;
	int rc;

	if (q->epollfd == -1) {
		errno = EINVAL;
		return -1;
	}
	after_us = plexon_queue_poll_after_us(q);
	rc = epoll_wait(q->epollfd, &ev, 1, after_us != 0 ? (int)((after_us + 999) / 1000) : 100);
	if (rc < 0)
		return -1;
	if (rc > 0 && q->pkube != NULL && q->pkube->fd != -1 && ev.data.fd == q->pkube->fd)
		q->pkube->readable = 1;
	return 0;
}

int plexon_queue_get_stats(struct plexon_queue *q, struct plexon_queue_stats *stats)
{
	int rc = 0;

	if (q->ops != NULL && q->ops->update_stats(q) != 0)
		rc = -1;
	*stats = q->stats;
	return rc;
}

int plexon_queue_set_aggregation(struct plexon_queue *q, unsigned older, unsigned newer,
				 plexon_agg_fn fn)
{
	if (older > 15 || newer > 15) {
		errno = EINVAL;
		return -1;
	}
	q->agg[older][newer] = fn;
	return 0;
}

int plexon_queue_clear_trusted_pids(struct plexon_queue *q)
{
	if (q->trust == NULL) {
		errno = EINVAL;
		return -1;
	}
	return q->trust->clear(q);
}

int plexon_queue_add_trusted_pid(struct plexon_queue *q, int32_t pid)
{
	if (q->trust == NULL) {
		errno = EINVAL;
		return -1;
	}
	return q->trust->add(q, pid);
}

void plexon_queue_close(struct plexon_queue *q)
{
	struct plexon_tree_link *l;

	queue_event_clear(q);
	while ((l = tree_min(&q->raw_event_by_time)) != NULL) {
		struct raw_event *r = PLEXON_CONTAINER_OF(l, struct raw_event, by_time);

		tree_remove(&q->raw_event_by_time, l);
		tree_remove(&q->raw_event_by_pidtime, &r->by_pidtime);
		q->length--;
		q->stats.removals++;
		raw_event_free(r);
	}
	if (q->raw_event_by_pidtime.root != NULL) {
		pwarnx("raw_event trees not empty");
		q->raw_event_by_pidtime.root = NULL;
	}
	process_cache_free_all(q);
	socket_cache_free_all(q);
	if (q->ops != NULL)
		q->ops->close(q);
	kube_free(q);
	q->ops = &null_ops;
	q->backend = NULL;
	q->trust = NULL;
	q->now = NULL;
	plexon_users_free(q);
	plexon_sysinfo_free(&q->sysinfo);
	if (q->epollfd != -1) {
		if (close(q->epollfd) != 0)
			pwarn("close epollfd");
		q->epollfd = -1;
	}
}

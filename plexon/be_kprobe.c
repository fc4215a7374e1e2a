/* The kprobe back end: kprobe trace events in tracefs and one perf event group per CPU, led by
 * the sched_process_exec tracepoint, whose members all write into the leader's ring. */
#define _GNU_SOURCE
#include "be_kprobe.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define CLOCK_RECHECK_NS 10000000ull

static _Atomic uint64_t queue_ids;

uint64_t kprobe_next_queue_id(void)
{
	return atomic_fetch_add(&queue_ids, 1) + 1;
}

static long perf_open(struct perf_event_attr *attr, int cpu, int group)
{
	return syscall(SYS_perf_event_open, attr, -1, cpu, group, PERF_FLAG_FD_CLOEXEC);
}

static int perf_event_open_degradable(struct perf_event_attr *attr, int cpu, int group)
{
	long fd = perf_open(attr, cpu, group);

	if (fd >= 0 || errno != EINVAL)
		return (int)fd;
	if (attr->comm_exec) {
		attr->comm_exec = 0;
		fd = perf_open(attr, cpu, group);
		if (fd >= 0 || errno != EINVAL)
			return (int)fd;
	}
	if (attr->use_clockid) {
		struct perf_event_attr plain = *attr;

		plain.use_clockid = 0;
		plain.clockid = 0;
		fd = perf_open(&plain, cpu, group);
		if (fd >= 0) {
			close((int)fd);
			pwarnx("kernel is missing perf clockid, if you're on RHEL7 update to 7.4 or newer");
		}
	}
	errno = EINVAL;
	return -1;
}

static int read_event_id(const char *dir, const char *name, uint32_t *id)
{
	char path[512], text[64];
	const char *err = NULL;
	ssize_t n;
	long long v;
	int fd;

	snprintf(path, sizeof(path), "events/%s/%s/id", dir, name);
	fd = open_tracing(path, O_RDONLY);
	if (fd == -1)
		return -1;
	n = read_retry(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0) {
		errno = n == 0 ? EINVAL : errno;
		return -1;
	}
	text[n] = '\0';
	text[strcspn(text, "\n")] = '\0';
	v = strtonum(text, 1, 2147483647LL, &err);
	if (err != NULL) {
		pwarnx("strtonum: %s", text);
		errno = ERANGE;
		return -1;
	}
	*id = (uint32_t)v;
	return 0;
}

static int sample_attr_prepare(struct kprobe_backend *b, const char *dir, const char *name,
			       uint32_t id, uint32_t kind)
{
	char path[512], *text;
	long off;
	size_t size;
	int fd;

	snprintf(path, sizeof(path), "events/%s/%s/format", dir, name);
	fd = open_tracing(path, O_RDONLY);
	if (fd == -1)
		return -1;
	text = load_fd_bounded(fd, 1 << 20, &size);
	close(fd);
	if (text == NULL)
		return -1;
	off = format_data_offset(text);
	free(text);
	if (off < 0) {
		pwarnx("can't parse data offset");
		errno = EINVAL;
		return -1;
	}
	return kprobe_slot_add(b, id, kind, (uint64_t)off);
}

static void sample_attr(struct perf_event_attr *a, uint32_t id)
{
	memset(a, 0, sizeof(*a));
	a->size = sizeof(*a);
	a->type = PERF_TYPE_TRACEPOINT;
	a->config = id;
	a->sample_period = 1;
	a->sample_type = PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_CPU | PERF_SAMPLE_RAW;
	a->disabled = 1;
	a->use_clockid = 1;
	a->clockid = CLOCK_MONOTONIC;
}

static int perf_open_group_leader(struct kprobe_backend *b, struct perf_ring *r, int cpu,
				  uint32_t exec_id)
{
	struct perf_event_attr a;
	size_t page = (size_t)sysconf(_SC_PAGESIZE);

	sample_attr(&a, exec_id);
	a.comm = 1;
	a.comm_exec = 1;
	a.sample_id_all = 1;
	a.watermark = 1;
	a.wakeup_watermark = (uint32_t)(PERF_RING_PAGES * page / 10);
	r->fd = perf_event_open_degradable(&a, cpu, -1);
	if (r->fd == -1)
		return -1;
	r->cpu = cpu;
	r->map_size = (1 + PERF_RING_PAGES) * page;
	r->base = mmap(NULL, r->map_size, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, 0);
	if (r->base == MAP_FAILED) {
		int saved = errno;

		r->base = NULL;
		close(r->fd);
		r->fd = -1;
		errno = saved;
		return -1;
	}
	r->data = (unsigned char *)r->base + page;
	r->data_size = PERF_RING_PAGES * page;
	r->mask = r->data_size - 1;
	r->pos = 0;
	(void)b;
	return 0;
}

static struct kprobe_backend *backend_of(struct plexon_queue *q)
{
	return q->backend;
}

static void destroy(struct plexon_queue *q, struct kprobe_backend *b)
{
	if (b == NULL)
		return;
	for (size_t i = 0; i < b->n_leaders; i++) {
		struct perf_ring *r = &b->leaders[i];

		if (r->fd == -1)
			continue;
		if (ioctl(r->fd, PERF_EVENT_IOC_DISABLE, 0) != 0)
			pwarn("ioctl PERF_EVENT_IOC_DISABLE:");
		if (q->epollfd != -1 && epoll_ctl(q->epollfd, EPOLL_CTL_DEL, r->fd, NULL) != 0 &&
		    errno != ENOENT)
			pwarn("epoll_ctl EPOLL_CTL_DEL");
		if (r->base != NULL && munmap(r->base, r->map_size) != 0)
			pwarn("munmap");
		close(r->fd);
	}
	for (size_t i = 0; i < b->n_kprobe_fds; i++)
		close(b->kprobe_fds[i]);
	if (b->installed)
		kprobe_uninstall_all(b->queue_id);
	plexon_btf_free(b->btf);
	free(b->kprobe_fds);
	free(b->leaders);
	free(b->wrap);
	free(b);
}

static void kprobe_queue_close(struct plexon_queue *q)
{
	destroy(q, backend_of(q));
	q->backend = NULL;
}

static void clock_measure(struct kprobe_backend *b)
{
	b->clock_offset = clock_offset(CLOCK_BOOTTIME, CLOCK_MONOTONIC);
	b->clock_measured = plexon_clock_ns(CLOCK_MONOTONIC_COARSE);
}

static void clock_recheck(struct kprobe_backend *b)
{
	uint64_t now = plexon_clock_ns(CLOCK_MONOTONIC_COARSE);
	int64_t off, moved;

	if (now - b->clock_measured <= CLOCK_RECHECK_NS)
		return;
	b->clock_measured = now;
	off = clock_offset(CLOCK_BOOTTIME, CLOCK_MONOTONIC);
	moved = off - b->clock_offset;
	if (moved > (int64_t)CLOCK_RECHECK_NS || moved < -(int64_t)CLOCK_RECHECK_NS)
		b->clock_offset = off;
}

static int perf_event_to_raw(struct plexon_queue *q)
{
	struct kprobe_backend *b = backend_of(q);
	int made = 0, found = 1;

	clock_recheck(b);
	while (found && q->length < q->max_length) {
		found = 0;
		for (size_t i = 0; i < b->n_leaders && q->length < q->max_length; i++) {
			int corrupt;
			const void *rec = perf_ring_next(&b->leaders[i], b->wrap, &corrupt);

			if (rec == NULL)
				continue;
			found = 1;
			made += kprobe_record_to_raw(q, b, rec);
			perf_ring_publish(&b->leaders[i]);
		}
	}
	return made;
}

static int kprobe_update_stats(struct plexon_queue *q)
{
	struct kprobe_backend *b = backend_of(q);
	uint64_t corrupt = 0;

	for (size_t i = 0; i < b->n_leaders; i++)
		corrupt += b->leaders[i].corrupt != 0;
	q->stats.corrupt_rings = corrupt;
	return 0;
}

static const struct plexon_queue_ops kprobe_ops = {
	NULL, perf_event_to_raw, kprobe_update_stats, kprobe_queue_close, NULL,
};

static int open_leaders(struct kprobe_backend *b)
{
	long ncpu = sysconf(_SC_NPROCESSORS_CONF);
	uint32_t exec_id;

	if (ncpu < 1) {
		errno = EINVAL;
		return -1;
	}
	if (read_event_id("sched", "sched_process_exec", &exec_id) != 0)
		return -1;
	b->leaders = calloc((size_t)ncpu, sizeof(*b->leaders));
	if (b->leaders == NULL)
		return -1;
	for (long cpu = 0; cpu < ncpu; cpu++) {
		struct perf_ring *r = &b->leaders[b->n_leaders];

		if (perf_open_group_leader(b, r, (int)cpu, exec_id) != 0) {
			r->fd = -1;
			if (errno == ENODEV) {
				pwarn("cpu %d", (int)cpu);
				continue;
			}
			return -1;
		}
		if (b->n_leaders++ == 0 &&
		    sample_attr_prepare(b, "sched", "sched_process_exec", exec_id,
					KPROBE_SAMPLE_EXEC) != 0)
			return -1;
	}
	if (b->n_leaders == 0) {
		errno = ENODEV;
		return -1;
	}
	return 0;
}

static int perf_open_kprobes(struct kprobe_backend *b)
{
	b->kprobe_fds = calloc(KPROBE_COUNT * b->n_leaders, sizeof(int));
	if (b->kprobe_fds == NULL)
		return -1;
	for (size_t k = 0; k < KPROBE_COUNT; k++) {
		char name[256];
		uint32_t id;

		kprobe_event_name(&kprobe_defs[k], b->queue_id, name, sizeof(name));
		if (read_event_id("kprobes", name, &id) != 0)
			return -1;
		for (size_t i = 0; i < b->n_leaders; i++) {
			struct perf_event_attr a;
			int fd;

			if (i == 0 &&
			    sample_attr_prepare(b, "kprobes", name, id, kprobe_defs[k].sample_kind) != 0)
				return -1;
			sample_attr(&a, id);
			fd = perf_event_open_degradable(&a, b->leaders[i].cpu, b->leaders[i].fd);
			if (fd == -1) {
				pwarn("perf_event_open_degradable");
				return -1;
			}
			b->kprobe_fds[b->n_kprobe_fds++] = fd;
			if (ioctl(fd, PERF_EVENT_IOC_SET_OUTPUT, b->leaders[i].fd) != 0) {
				pwarn("ioctl PERF_EVENT_IOC_SET_OUTPUT");
				return -1;
			}
		}
	}
	return 0;
}

static int enable_leaders(struct plexon_queue *q, struct kprobe_backend *b)
{
	for (size_t i = 0; i < b->n_leaders; i++) {
		int fd = b->leaders[i].fd;

		if (ioctl(fd, PERF_EVENT_IOC_RESET, 0) != 0) {
			pwarn("ioctl PERF_EVENT_IOC_RESET");
			return -1;
		}
		if (ioctl(fd, PERF_EVENT_IOC_ENABLE, 0) != 0) {
			pwarn("ioctl PERF_EVENT_IOC_ENABLE");
			return -1;
		}
		if (queue_epoll_add(q, fd) != 0) {
			pwarn("epoll_ctl");
			return -1;
		}
	}
	return 0;
}

static struct kprobe_backend *backend_new(void)
{
	struct kprobe_backend *b = calloc(1, sizeof(*b));

	if (b == NULL)
		return NULL;
	b->wrap = malloc(PERF_WRAP_BUFFER);
	if (b->wrap == NULL) {
		free(b);
		return NULL;
	}
	b->queue_id = kprobe_next_queue_id();
	return b;
}

static int opened(struct plexon_queue *q, struct kprobe_backend *b)
{
	q->backend = b;
	q->ops = &kprobe_ops;
	q->stats.backend = PLEXON_QF_KPROBE;
	return 0;
}

static int failed(struct plexon_queue *q, struct kprobe_backend *b)
{
	int saved = errno;

	destroy(q, b);
	errno = saved != 0 ? saved : EINVAL;
	return -1;
}

int kprobe_queue_open_leaders(struct plexon_queue *q)
{
	struct kprobe_backend *b = backend_new();

	if (b == NULL)
		return -1;
	if (open_leaders(b) != 0)
		return failed(q, b);
	clock_measure(b);
	if (enable_leaders(q, b) != 0)
		return failed(q, b);
	return opened(q, b);
}

static int refused_field(const struct plexon_ruleset *rs)
{
	static const struct {
		uint64_t code;
		const char *message;
	} refused[] = {
		{PLEXON_RF_EVENT_SCOPE, "event.scope is not supported in kprobe backend"},
		{PLEXON_RF_POD_NAME, "pod.name is not supported in kprobe backend"},
		{PLEXON_RF_CONTAINER_IMAGE, "container.image is not supported in kprobe backend"},
	};

	if (rs == NULL)
		return 0;
	for (uint64_t i = 0; i < rs->n_rules; i++)
		for (uint64_t f = 0; f < rs->rules[i].n_fields; f++)
			for (size_t k = 0; k < sizeof(refused) / sizeof(refused[0]); k++)
				if (rs->rules[i].fields[f].code == refused[k].code) {
					pwarnx("%s", refused[k].message);
					return 1;
				}
	return 0;
}

int be_kprobe_open(struct plexon_queue *q)
{
	struct kprobe_backend *b;

	if (!(q->flags & PLEXON_QF_KPROBE) || refused_field(q->ruleset)) {
		errno = EOPNOTSUPP;
		return -1;
	}
	b = backend_new();
	if (b == NULL)
		return -1;
	b->btf = plexon_btf_open();
	if (b->btf == NULL) {
		pwarn("can't initialize btf");
		return failed(q, b);
	}
	if (kprobe_install_all(b->btf, b->queue_id) != 0)
		return failed(q, b);
	b->installed = 1;
	if (open_leaders(b) != 0)
		return failed(q, b);
	clock_measure(b);
	if (perf_open_kprobes(b) != 0 || enable_leaders(q, b) != 0)
		return failed(q, b);
	return opened(q, b);
}

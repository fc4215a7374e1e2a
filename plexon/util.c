#define _GNU_SOURCE
#include "plexon_impl.h"

#include <bpf/libbpf.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static atomic_int verbosity;

int plexon_verbosity(void)
{
	return atomic_load_explicit(&verbosity, memory_order_relaxed);
}

void plexon_set_verbosity(int level)
{
	atomic_store_explicit(&verbosity, level, memory_order_relaxed);
}

void plexon_verbosity_from_env(void)
{
	const char *v = getenv("PLEXON_VERBOSE");
	const char *err;
	long long level;

	if (v == NULL)
		return;
	if (*v == '\0') {
		plexon_set_verbosity(0);
		return;
	}
	level = strtonum(v, 0, 1000, &err);
	plexon_set_verbosity(err != NULL ? 1000 : (int)level);
}

void plexon_warn(int level, int with_errno, const char *func, int line, const char *fmt, ...)
{
	int saved = errno;
	char *text = NULL;
	char *msg = NULL;
	va_list ap;

	if (plexon_verbosity() < level)
		return;
	va_start(ap, fmt);
	if (vasprintf(&text, fmt, ap) < 0)
		text = NULL;
	va_end(ap);
	if (text != NULL && asprintf(&msg, "%s:%d: %s", func, line, text) < 0)
		msg = NULL;
	if (msg != NULL) {
		if (with_errno)
			fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, msg,
				strerror(saved));
		else
			fprintf(stderr, "%s: %s\n", program_invocation_short_name, msg);
	} else {
		fprintf(stderr, "%s: %s:%d: ", program_invocation_short_name, func, line);
		va_start(ap, fmt);
		vfprintf(stderr, fmt, ap);
		va_end(ap);
		if (with_errno)
			fprintf(stderr, ": %s", strerror(saved));
		fputc('\n', stderr);
	}
	free(msg);
	free(text);
	errno = saved;
}

PLEXON_PRINTF(2, 0)
static int libbpf_print(enum libbpf_print_level level, const char *fmt, va_list ap)
{
	int need = level == LIBBPF_DEBUG ? 2 : 1;

	if (plexon_verbosity() < need)
		return 0;
	/* Verifier logs run to megabytes: written through, not cut to a line buffer. */
	fprintf(stderr, "%s: ", program_invocation_short_name);
	return vfprintf(stderr, fmt, ap);
}

void plexon_libbpf_print_install(void)
{
	libbpf_set_print(libbpf_print);
}

int plexon_map_fd_dup(const struct bpf_map *m, uint32_t key, uint32_t value)
{
	int fd;

	/* The fd-based calls check no size: a mismatch would overrun the caller's buffers. */
	if (bpf_map__key_size(m) != key || bpf_map__value_size(m) != value) {
		pwarnx("map %s: key and value of %u and %u bytes, %u and %u expected",
		       bpf_map__name(m), bpf_map__key_size(m), bpf_map__value_size(m), key, value);
		errno = EINVAL;
		return -1;
	}
	fd = fcntl(bpf_map__fd(m), F_DUPFD_CLOEXEC, 0);
	if (fd == -1)
		pwarn("fcntl F_DUPFD_CLOEXEC map %s", bpf_map__name(m));
	return fd;
}

ssize_t read_retry(int fd, void *buf, size_t size)
{
	ssize_t n;

	do
		n = read(fd, buf, size);
	while (n == -1 && errno == EINTR);
	return n;
}

int write_all(int fd, const void *data, size_t size)
{
	const char *p = data;

	while (size > 0) {
		ssize_t n = write(fd, p, size);

		if (n == -1) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (n == 0) {
			errno = EPIPE;
			return -1;
		}
		p += n;
		size -= (size_t)n;
	}
	return 0;
}

ssize_t readlink_at(int dirfd, const char *path, char *buf, size_t size)
{
	ssize_t n;

	if (size < 2) {
		errno = EINVAL;
		return -1;
	}
	n = readlinkat(dirfd, path, buf, size - 1);
	if (n == -1)
		return -1;
	buf[n] = '\0';
	if ((size_t)n == size - 1)
		return (ssize_t)size;
	return n;
}

int close_from(int first, int keep)
{
	struct rlimit rl;
	long max = INT_MAX;

	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
	    rl.rlim_cur < (rlim_t)INT_MAX)
		max = (long)rl.rlim_cur;
	for (long fd = first < 0 ? 0 : first; fd < max; fd++)
		if (fd != keep)
			close((int)fd);
	return 0;
}

int all_digits(const char *text)
{
	for (; *text != '\0'; text++)
		if (*text < '0' || *text > '9')
			return 0;
	return 1;
}

ssize_t read_file_at(int dirfd, const char *path, char *buf, size_t size)
{
	int fd = openat(dirfd, path, O_RDONLY | O_CLOEXEC);
	ssize_t n;
	int saved;

	if (fd == -1)
		return -1;
	n = read_retry(fd, buf, size);
	saved = errno;
	close(fd);
	errno = saved;
	if (n < 0)
		return -1;
	if (n == 0) {
		if (size > 0)
			buf[0] = '\0';
		return 0;
	}
	buf[n - 1] = '\0';
	return n - 1;
}

int parse_u64(uint64_t *result, const char *text, int base)
{
	char *end;
	unsigned long long v;
	int saved = errno;

	if (*text == '\0' || *text == '-')
		return -1;
	errno = 0;
	v = strtoull(text, &end, base);
	if (errno != 0 || *end != '\0') {
		errno = saved;
		return -1;
	}
	errno = saved;
	*result = v;
	return 0;
}

char *find_prefixed_line(FILE *stream, const char *prefix)
{
	long pos = ftell(stream);
	size_t plen = strlen(prefix);
	char *line = NULL;
	size_t cap = 0;
	ssize_t n;
	char *found = NULL;

	if (pos == -1 || fseek(stream, 0, SEEK_SET) != 0)
		return NULL;
	while ((n = getline(&line, &cap, stream)) != -1) {
		if ((size_t)n >= plen && strncmp(line, prefix, plen) == 0) {
			if (n > 0 && line[n - 1] == '\n')
				line[n - 1] = '\0';
			found = strdup(line);
			break;
		}
	}
	free(line);
	fseek(stream, pos, SEEK_SET);
	return found;
}

char *find_prefixed_line_in_file(const char *path, const char *prefix)
{
	FILE *f = fopen(path, "re");
	char *line;

	if (f == NULL)
		return NULL;
	line = find_prefixed_line(f, prefix);
	fclose(f);
	return line;
}

/* Reads to the end or to `max` bytes, whichever comes first; max 0 means no bound. */
char *load_fd_bounded(int fd, size_t max, size_t *size)
{
	size_t cap = 4096, len = 0;
	char *buf;

	if (max != 0 && cap > max)
		cap = max;
	buf = malloc(cap + 1);
	if (buf == NULL)
		return NULL;
	for (;;) {
		ssize_t n;

		if (len == cap) {
			size_t ncap;
			char *nbuf;

			if (max != 0 && len >= max)
				break;
			ncap = cap * 2 + 1;
			if (max != 0 && ncap > max)
				ncap = max;
			nbuf = realloc(buf, ncap + 1);
			if (nbuf == NULL) {
				free(buf);
				errno = ENOMEM;
				return NULL;
			}
			buf = nbuf;
			cap = ncap;
		}
		n = read_retry(fd, buf + len, cap - len);
		if (n < 0) {
			int saved = errno;

			free(buf);
			errno = saved;
			return NULL;
		}
		if (n == 0)
			break;
		len += (size_t)n;
	}
	if (len == 0) {
		free(buf);
		return NULL;
	}
	buf[len] = '\0';
	if (len < cap) {
		/* kept buffers live as long as their process record */
		char *fit = realloc(buf, len + 1);

		if (fit != NULL)
			buf = fit;
	}
	if (size != NULL)
		*size = len;
	return buf;
}

char *load_fd_nostat(int fd, size_t *size)
{
	return load_fd_bounded(fd, 0, size);
}

char *load_file_path_nostat(const char *path, size_t *size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	char *buf;
	int saved;

	if (fd == -1)
		return NULL;
	buf = load_fd_nostat(fd, size);
	saved = errno;
	close(fd);
	errno = saved;
	return buf;
}

int ipv6_available(void)
{
	int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);

	if (fd == -1)
		return 0;
	close(fd);
	return 1;
}

const char *path_basename(const char *path)
{
	const char *slash = strrchr(path, '/');

	if (slash == NULL || slash[1] == '\0')
		return NULL;
	return slash + 1;
}

uint64_t plexon_clock_ns(int clock)
{
	struct timespec ts;

	if (clock_gettime(clock, &ts) != 0)
		return 0;
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

int64_t clock_offset(int clock_a, int clock_b)
{
	int64_t best = 0;

	for (int i = 0; i < 3; i++) {
		struct timespec b, a;
		int64_t d;

		if (clock_gettime(clock_b, &b) != 0 || clock_gettime(clock_a, &a) != 0)
			return 0;
		d = ((int64_t)a.tv_sec - (int64_t)b.tv_sec) * 1000000000ll +
		    ((int64_t)a.tv_nsec - (int64_t)b.tv_nsec);
		if (i == 0 || d < best)
			best = d;
	}
	return best > 0 ? best : 0;
}

long long strtonum(const char *text, long long minimum, long long maximum, const char **errstr)
{
	int saved = errno;
	long long v = 0;
	char *end;
	const char *err = NULL;
	int code = 0;

	if (minimum > maximum) {
		err = "invalid";
		code = EINVAL;
	} else {
		errno = 0;
		v = strtoll(text, &end, 10);
		if (end == text || *end != '\0') {
			err = "invalid";
			code = EINVAL;
		} else if ((v == LLONG_MIN && errno == ERANGE) || v < minimum) {
			err = "too small";
			code = ERANGE;
		} else if ((v == LLONG_MAX && errno == ERANGE) || v > maximum) {
			err = "too large";
			code = ERANGE;
		}
	}
	if (errstr != NULL)
		*errstr = err;
	if (err != NULL) {
		errno = code;
		return 0;
	}
	errno = saved;
	return v;
}

size_t plexon_strlcpy(char *dst, const char *src, size_t size)
{
	size_t len = strlen(src);

	if (size > 0) {
		size_t n = len < size - 1 ? len : size - 1;

		memcpy(dst, src, n);
		dst[n] = '\0';
	}
	return len;
}

size_t plexon_strlcat(char *dst, const char *src, size_t size)
{
	size_t dlen = strnlen(dst, size);

	if (dlen == size)
		return size + strlen(src);
	return dlen + plexon_strlcpy(dst + dlen, src, size - dlen);
}

void hex_dump(const void *bytes, size_t length, FILE *stream)
{
	const unsigned char *p = bytes;

	for (size_t off = 0; off < length; off += 16) {
		size_t n = length - off < 16 ? length - off : 16;

		fprintf(stream, "%.4zu: ", off);
		for (size_t i = 0; i < 16; i++) {
			if (i < n)
				fprintf(stream, "%02x ", p[off + i]);
			else
				fputs("   ", stream);
		}
		fputc(' ', stream);
		for (size_t i = 0; i < n; i++) {
			unsigned char c = p[off + i];

			fputc(c < 0x80 && isprint(c) ? c : '.', stream);
		}
		fputc('\n', stream);
	}
}

void *plexon_reallocarray(void *ptr, size_t count, size_t size)
{
	if (size != 0 && count > SIZE_MAX / size) {
		errno = ENOMEM;
		return NULL;
	}
	return realloc(ptr, count * size);
}

#define _GNU_SOURCE
#include "plexon_impl.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* ---- socket cache ---- */

#define SOCK_OF(l) PLEXON_CONTAINER_OF(l, struct plexon_socket, link)
#define TCP_OF(l) PLEXON_CONTAINER_OF(l, struct scraped_tcp, link)

struct sock_key {
	const struct plexon_sockaddr *local;
	const struct plexon_sockaddr *remote;
};

static int cmp_u32(uint32_t a, uint32_t b)
{
	return a < b ? -1 : a > b;
}

static int addr_len(uint32_t af)
{
	return af == AF_INET ? 4 : 16;
}

static int cmp_sock(const struct plexon_sockaddr *al, const struct plexon_sockaddr *ar,
		    const struct plexon_sockaddr *bl, const struct plexon_sockaddr *br)
{
	int c;

	if ((c = cmp_u32(ar->port, br->port)) != 0)
		return c;
	if ((c = cmp_u32(al->port, bl->port)) != 0)
		return c;
	if ((c = cmp_u32(ar->af, br->af)) != 0)
		return c;
	if ((c = cmp_u32(al->af, bl->af)) != 0)
		return c;
	if ((c = memcmp(ar->addr, br->addr, (size_t)addr_len(ar->af))) != 0)
		return c;
	return memcmp(al->addr, bl->addr, (size_t)addr_len(al->af));
}

static int cmp_socket(const struct plexon_tree_link *a, const struct plexon_tree_link *b)
{
	const struct plexon_socket *sa = SOCK_OF(a), *sb = SOCK_OF(b);

	return cmp_sock(&sa->local, &sa->remote, &sb->local, &sb->remote);
}

static int key_socket(const void *key, const struct plexon_tree_link *b)
{
	const struct sock_key *k = key;
	const struct plexon_socket *sb = SOCK_OF(b);

	return cmp_sock(k->local, k->remote, &sb->local, &sb->remote);
}

struct plexon_socket *socket_lookup(struct plexon_queue *q, const struct plexon_sockaddr *local,
				    const struct plexon_sockaddr *remote)
{
	struct sock_key key = {local, remote};
	struct plexon_tree_link *l;

	if (!((local->af == AF_INET && remote->af == AF_INET) ||
	      (local->af == AF_INET6 && remote->af == AF_INET6))) {
		errno = EINVAL;
		return NULL;
	}
	l = tree_find(&q->sockets, &key, key_socket);
	if (l == NULL) {
		errno = ESRCH;
		return NULL;
	}
	return SOCK_OF(l);
}

struct plexon_socket *plexon_socket_lookup(struct plexon_queue *q,
					   const struct plexon_sockaddr *local,
					   const struct plexon_sockaddr *remote)
{
	return socket_lookup(q, local, remote);
}

struct plexon_socket *socket_alloc_and_insert(struct plexon_queue *q,
					      const struct plexon_sockaddr *local,
					      const struct plexon_sockaddr *remote, uint32_t conn,
					      uint64_t bytes_received, uint64_t bytes_sent,
					      uint32_t pid, uint64_t time)
{
	struct plexon_socket *s = calloc(1, sizeof(*s));

	if (s == NULL)
		return NULL;
	s->gc.gc_type = PLEXON_GC_SOCKET;
	s->local = *local;
	s->remote = *remote;
	s->conn = conn;
	s->bytes_received = bytes_received;
	s->bytes_sent = bytes_sent;
	s->pid_origin = s->pid_last_use = pid;
	s->established = time;
	if (tree_insert(&q->sockets, &s->link, cmp_socket) != NULL) {
		pwarnx("socket collision, this is a bug");
		free(s);
		errno = EEXIST;
		return NULL;
	}
	return s;
}

void socket_remove(struct plexon_queue *q, struct plexon_socket *s)
{
	tree_remove(&q->sockets, &s->link);
	gc_unlink(q, &s->gc);
	free(s);
}

void socket_cache_free_all(struct plexon_queue *q)
{
	while (q->sockets.root != NULL)
		socket_remove(q, SOCK_OF(q->sockets.root));
}

void plexon_socket_iter_init(struct plexon_socket_iter *it, struct plexon_queue *q)
{
	struct plexon_tree_link *l = tree_min(&q->sockets);

	it->q = q;
	it->next = l != NULL ? SOCK_OF(l) : NULL;
}

struct plexon_socket *plexon_socket_iter_next(struct plexon_socket_iter *it)
{
	struct plexon_socket *s = it->next;
	struct plexon_tree_link *l;

	if (s == NULL)
		return NULL;
	l = tree_next(&s->link);
	it->next = l != NULL ? SOCK_OF(l) : NULL;
	return s;
}

/* ---- /proc/net/tcp ---- */

static int cmp_inode(const struct plexon_tree_link *a, const struct plexon_tree_link *b)
{
	uint64_t ia = TCP_OF(a)->inode, ib = TCP_OF(b)->inode;

	return ia < ib ? -1 : ia > ib;
}

static int key_inode(const void *key, const struct plexon_tree_link *b)
{
	uint64_t ia = *(const uint64_t *)key, ib = TCP_OF(b)->inode;

	return ia < ib ? -1 : ia > ib;
}

int sproc_net_tcp_parse(FILE *stream, int family, struct plexon_tree *tree)
{
	char *line = NULL;
	size_t cap = 0;
	ssize_t n;
	int first = 1, rc = 0;

	while ((n = getline(&line, &cap, stream)) != -1) {
		unsigned int w[8], lport, rport, state;
		unsigned long inode;
		struct scraped_tcp *t;
		int got, want;

		if (line[n - 1] != '\n') {
			pwarnx("bad line");
			rc = -1;
			break;
		}
		if (first) {
			first = 0;
			continue;
		}
		if (family == AF_INET) {
			want = 6;
			got = sscanf(line, "%*s %x:%x %x:%x %x %*s %*s %*s %*s %*s %lu %*s ", &w[0],
				     &lport, &w[4], &rport, &state, &inode);
		} else {
			want = 12;
			got = sscanf(line,
				     "%*s %08x%08x%08x%08x:%x %08x%08x%08x%08x:%x %x %*s %*s %*s %*s "
				     "%*s %lu %*s ",
				     &w[0], &w[1], &w[2], &w[3], &lport, &w[4], &w[5], &w[6], &w[7],
				     &rport, &state, &inode);
		}
		if (got != want) {
			pwarnx("unexpected sscanf %d", got);
			rc = -1;
			break;
		}
		if ((state != 1 && state != 8) || inode == 0)
			continue;
		t = calloc(1, sizeof(*t));
		if (t == NULL) {
			rc = -1;
			break;
		}
		t->inode = inode;
		t->local.af = t->remote.af = (uint32_t)family;
		memcpy(t->local.addr, &w[0], family == AF_INET ? 4 : 16);
		memcpy(t->remote.addr, &w[4], family == AF_INET ? 4 : 16);
		t->local.port = htons((uint16_t)lport);
		t->remote.port = htons((uint16_t)rport);
		if (tree_insert(tree, &t->link, cmp_inode) != NULL) {
			pdebugx("duplicate socket inode %lu, skipping", inode);
			free(t);
		}
	}
	free(line);
	return rc;
}

int sproc_net_tcp(int family, struct plexon_tree *tree)
{
	const char *path = family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
	FILE *f = fopen(path, "re");
	int rc;

	if (f == NULL) {
		pwarn("open %s", path);
		return -1;
	}
	rc = sproc_net_tcp_parse(f, family, tree);
	fclose(f);
	return rc;
}

void sproc_tcp_tree_free(struct plexon_tree *tree)
{
	struct plexon_tree_link *l;

	while ((l = tree->root) != NULL) {
		tree_remove(tree, l);
		free(TCP_OF(l));
	}
}

/* ---- one process ---- */

static int status_value(struct plexon_process *p, const char *key, const char *value)
{
	uint64_t v;
	int a, b, c;

	if (strcmp(key, "Pid") == 0 || strcmp(key, "PPid") == 0) {
		char buf[32];
		const char *err;
		long long n;

		plexon_strlcpy(buf, value, sizeof(buf));
		buf[strcspn(buf, "\n")] = '\0';
		n = strtonum(buf, 0, 4294967295ll, &err);
		if (err != NULL)
			return -1;
		if (key[0] == 'P' && key[1] == 'P')
			p->ppid = (uint32_t)n;
		else
			p->pid = (uint32_t)n;
		return 0;
	}
	if (strcmp(key, "Uid") == 0 || strcmp(key, "Gid") == 0) {
		if (sscanf(value, "%d %d %d\n", &a, &b, &c) != 3)
			return -1;
		if (key[0] == 'U') {
			p->uid = (uint32_t)a;
			p->euid = (uint32_t)b;
			p->suid = (uint32_t)c;
		} else {
			p->gid = (uint32_t)a;
			p->egid = (uint32_t)b;
			p->sgid = (uint32_t)c;
		}
		return 0;
	}
	static const struct {
		const char *key;
		size_t off;
	} caps[] = {
		{"CapInh", offsetof(struct plexon_process, cap_inheritable)},
		{"CapPrm", offsetof(struct plexon_process, cap_permitted)},
		{"CapEff", offsetof(struct plexon_process, cap_effective)},
		{"CapBnd", offsetof(struct plexon_process, cap_bset)},
		{"CapAmb", offsetof(struct plexon_process, cap_ambient)},
	};
	for (size_t i = 0; i < sizeof(caps) / sizeof(caps[0]); i++) {
		char buf[32];

		if (strcmp(key, caps[i].key) != 0)
			continue;
		plexon_strlcpy(buf, value, sizeof(buf));
		buf[strcspn(buf, "\n")] = '\0';
		if (parse_u64(&v, buf, 16) != 0)
			return -1;
		memcpy((char *)p + caps[i].off, &v, sizeof(v));
		return 0;
	}
	return 0;
}

/* 1 when the file was read to its end. */
static int read_status(struct plexon_process *p, int dirfd)
{
	int fd = openat(dirfd, "status", O_RDONLY | O_CLOEXEC);
	FILE *f;
	char *line = NULL;
	size_t cap = 0;
	ssize_t n;
	int complete = 1;

	if (fd == -1 || (f = fdopen(fd, "r")) == NULL) {
		pwarn("open status");
		if (fd != -1)
			close(fd);
		return 0;
	}
	while ((n = getline(&line, &cap, f)) != -1) {
		char *sep;

		if (n < 5 || line[n - 1] != '\n') {
			pwarnx("bad line");
			complete = 0;
			break;
		}
		sep = strstr(line, ":\t");
		if (sep == NULL) {
			pwarnx("no `:\\t` found");
			complete = 0;
			break;
		}
		*sep = '\0';
		if (sep[2] == '\n' || sep[2] == '\0')
			continue;
		if (status_value(p, line, sep + 2) != 0) {
			pwarnx("can't handle %s", line);
			complete = 0;
			break;
		}
	}
	free(line);
	fclose(f);
	return complete;
}

static void read_stat(struct plexon_process *p, int dirfd)
{
	char buf[1024];
	ssize_t n = read_file_at(dirfd, "stat", buf, sizeof(buf));
	const char *rest;
	int pgid, sid, tty_nr;
	unsigned long long ticks;
	uint64_t hz = (uint64_t)plexon_clk_tck();

	if (n < 0) {
		pwarn("open stat");
		return;
	}
	rest = strrchr(buf, ')');
	if (rest == NULL || hz == 0)
		return;
	rest++;
	while (*rest == ' ')
		rest++;
	if (sscanf(rest,
		   "%*s %*s %d %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
		   &pgid, &sid, &tty_nr, &ticks) != 4)
		return;
	p->pgid = (uint32_t)pgid;
	p->sid = (uint32_t)sid;
	p->tty_major = ((uint32_t)tty_nr >> 8) & 0xff;
	p->tty_minor = ((uint32_t)tty_nr & 0xff) | (((uint32_t)tty_nr >> 12) & 0xfff00);
	p->time_boot = ticks / hz * 1000000000ull + (ticks % hz) * 1000000000ull / hz;
	p->flags |= PLEXON_PROCESS_PROC;
}

static uint32_t read_ns(int dirfd, const char *path)
{
	char buf[512];
	const char *open_, *close_;
	char num[16];
	const char *err;
	long long v;

	if (readlink_at(dirfd, path, buf, sizeof(buf)) < 0)
		return 0;
	open_ = strchr(buf, '[');
	close_ = open_ != NULL ? strchr(open_, ']') : NULL;
	if (close_ == NULL || (size_t)(close_ - open_ - 1) >= sizeof(num))
		return 0;
	memcpy(num, open_ + 1, (size_t)(close_ - open_ - 1));
	num[close_ - open_ - 1] = '\0';
	v = strtonum(num, 0, 4294967295ll, &err);
	return err != NULL ? 0 : (uint32_t)v;
}

static char *read_link(int dirfd, const char *path, size_t size)
{
	char *buf = malloc(size + 1);

	if (buf == NULL)
		return NULL;
	ssize_t n = readlink_at(dirfd, path, buf, size + 1);
	char *fit;

	if (n < 0) {
		free(buf);
		return NULL;
	}
	fit = realloc(buf, strlen(buf) + 1);
	return fit != NULL ? fit : buf;
}

static char *load_at(int dirfd, const char *path, size_t max, size_t *len)
{
	int fd = openat(dirfd, path, O_RDONLY | O_CLOEXEC);
	char *buf;

	if (fd == -1)
		return NULL;
	buf = load_fd_bounded(fd, max, len);
	close(fd);
	if (buf == NULL)
		errno = 0;
	return buf;
}

static char *cgroup_path(const char *text)
{
	const char *line = NULL, *end;

	for (const char *l = text; l != NULL && *l != '\0';) {
		if (strncmp(l, "0::", 3) == 0) {
			line = l + 3;
			break;
		}
		l = strchr(l, '\n');
		if (l != NULL)
			l++;
	}
	if (line == NULL) {
		line = strstr(text, ":pids:");
		if (line != NULL)
			line += 6;
	}
	if (line == NULL)
		return NULL;
	end = strchr(line, '\n');
	return strndup(line, end != NULL ? (size_t)(end - line) : strlen(line));
}

static void scrape_sockets(struct plexon_queue *q, struct plexon_tree *tcp, uint32_t pid,
			   int pidfd, int *rc)
{
	int fd = openat(pidfd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	DIR *dir;
	struct dirent *de;

	if (fd == -1) {
		pwarn("open fd");
		*rc = -1;
		return;
	}
	dir = fdopendir(fd);
	if (dir == NULL) {
		pwarn("fdopendir fdfd");
		close(fd);
		*rc = -1;
		return;
	}
	while ((de = readdir(dir)) != NULL) {
		char link[256];
		unsigned long inode;
		uint64_t key;
		struct plexon_tree_link *l;
		struct scraped_tcp *t;
		struct plexon_socket *s;

		if (de->d_type != DT_LNK)
			continue;
		if (readlink_at(dirfd(dir), de->d_name, link, sizeof(link)) < 0) {
			pwarn("preadlinkat %s", de->d_name);
			continue;
		}
		if (strncmp(link, "socket:[", 8) != 0)
			continue;
		if (sscanf(link, "socket:[%lu]", &inode) != 1) {
			pwarnx("sscanf can't get inode");
			continue;
		}
		key = inode;
		l = tree_find(tcp, &key, key_inode);
		if (l == NULL)
			continue;
		t = TCP_OF(l);
		if (socket_lookup(q, &t->local, &t->remote) != NULL)
			continue;
		s = socket_alloc_and_insert(q, &t->local, &t->remote, PLEXON_CONN_SCRAPED, 0, 0, pid,
					    queue_now(q));
		if (s == NULL)
			pwarn("socket_alloc");
		else
			pdebugx("pid %d fd %s -> %s (inode=%lu, ss=%p)", (int)pid, de->d_name, link,
				inode, (void *)s);
	}
	closedir(dir);
}

int sproc_pid(struct plexon_queue *q, struct plexon_tree *tcp, uint32_t pid, int dirfd)
{
	struct plexon_process *p = process_cache_get(q, pid, 1);
	char comm[16];
	char *text;
	size_t len = 0;
	int rc = 0;

	if (p == NULL)
		return -1;
	if (read_status(p, dirfd))
		read_stat(p, dirfd);
	p->uts_inonum = read_ns(dirfd, "ns/uts");
	p->ipc_inonum = read_ns(dirfd, "ns/ipc");
	p->mnt_inonum = read_ns(dirfd, "ns/mnt");
	p->net_inonum = read_ns(dirfd, "ns/net");
	process_entity_id(p);
	if (read_file_at(dirfd, "comm", comm, sizeof(comm)) > 0)
		memcpy(p->comm, comm, sizeof(comm));
	free(p->exe);
	p->exe = read_link(dirfd, "exe", 4096);
	text = load_at(dirfd, "cmdline", 0, &len);
	if (text == NULL && errno != 0)
		pwarn("open cmdline");
	if (text != NULL) {
		text[len - 1] = '\0';
		free(p->cmdline);
		p->cmdline = text;
		p->cmdline_len = len;
	}
	free(p->cwd);
	p->cwd = read_link(dirfd, "cwd", 4096);
	text = load_at(dirfd, "cgroup", 0, NULL);
	if (text == NULL && errno != 0)
		pwarn("open cgroup");
	if (text != NULL) {
		char *path = cgroup_path(text);

		if (path != NULL)
			process_set_cgroup(p, path);
		free(text);
	}
	if (pid != 2 && p->ppid != 2 && q->max_env != 0) {
		/* Only the bytes that are kept are ever read. */
		size_t max = q->max_env > SIZE_MAX - 1 ? SIZE_MAX - 1 : (size_t)q->max_env;

		text = load_at(dirfd, "environ", max, &len);
		if (text == NULL && errno != 0)
			pwarn("open environ pid %d", (int)pid);
		if (text != NULL) {
			text[len - 1] = '\0';
			free(p->env);
			p->env = text;
			p->env_len = len;
		}
	}
	if (tcp != NULL)
		scrape_sockets(q, tcp, pid, dirfd, &rc);
	return rc;
}

static int cmp_pid_value(const void *a, const void *b)
{
	uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;

	return x < y ? -1 : x > y;
}

/* Processes are scraped in ascending pid order, so that a socket shared by several processes
 * belongs to the lowest pid whatever order the directory lists them in. */
int sproc_scrape_root(struct plexon_queue *q, struct plexon_tree *tcp, const char *proc_root)
{
	int rootfd = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	int listfd;
	DIR *dir;
	struct dirent *de;
	uint32_t *pids = NULL;
	size_t n = 0, cap = 0;

	if (rootfd == -1) {
		pwarn("open %s", proc_root);
		return -1;
	}
	listfd = dup(rootfd);
	dir = listfd != -1 ? fdopendir(listfd) : NULL;
	if (dir == NULL) {
		pwarn("opendir %s", proc_root);
		if (listfd != -1)
			close(listfd);
		close(rootfd);
		return -1;
	}
	for (;;) {
		const char *err;
		long long pid;

		errno = 0;
		de = readdir(dir);
		if (de == NULL) {
			if (errno != 0)
				pwarn("readdir %s", proc_root);
			break;
		}
		if (de->d_type != DT_DIR || !all_digits(de->d_name) || de->d_name[0] == '\0')
			continue;
		pid = strtonum(de->d_name, 1, 4294967295ll, &err);
		if (err != NULL) {
			pwarnx("bad pid %s: %s", de->d_name, err);
			continue;
		}
		if (n == cap) {
			size_t ncap = cap != 0 ? cap * 2 : 256;
			uint32_t *grown = plexon_reallocarray(pids, ncap, sizeof(*pids));

			if (grown == NULL) {
				pwarn("can't list %s", proc_root);
				free(pids);
				closedir(dir);
				close(rootfd);
				return -1;
			}
			pids = grown;
			cap = ncap;
		}
		pids[n++] = (uint32_t)pid;
	}
	closedir(dir);
	if (n > 0)
		qsort(pids, n, sizeof(*pids), cmp_pid_value);
	for (size_t i = 0; i < n; i++) {
		char name[16];
		int pidfd;

		snprintf(name, sizeof(name), "%u", pids[i]);
		pidfd = openat(rootfd, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (pidfd == -1) {
			pwarn("openat %s", name);
			continue;
		}
		if (sproc_pid(q, tcp, pids[i], pidfd) != 0)
			pwarnx("can't scrape %s", name);
		close(pidfd);
	}
	free(pids);
	close(rootfd);
	return 0;
}

int sproc_scrape_processes(struct plexon_queue *q, struct plexon_tree *tcp)
{
	return sproc_scrape_root(q, tcp, "/proc");
}

/* ---- users and groups ---- */

#define USER_OF(l) PLEXON_CONTAINER_OF(l, struct plexon_user, link)
#define GROUP_OF(l) PLEXON_CONTAINER_OF(l, struct plexon_group, link)

static int cmp_uid(const struct plexon_tree_link *a, const struct plexon_tree_link *b)
{
	return cmp_u32(USER_OF(a)->uid, USER_OF(b)->uid);
}

static int key_uid(const void *key, const struct plexon_tree_link *b)
{
	return cmp_u32(*(const uint32_t *)key, USER_OF(b)->uid);
}

static int cmp_gid(const struct plexon_tree_link *a, const struct plexon_tree_link *b)
{
	return cmp_u32(GROUP_OF(a)->gid, GROUP_OF(b)->gid);
}

static int key_gid(const void *key, const struct plexon_tree_link *b)
{
	return cmp_u32(*(const uint32_t *)key, GROUP_OF(b)->gid);
}

static void users_free(struct plexon_tree *t)
{
	struct plexon_tree_link *l;

	while ((l = t->root) != NULL) {
		struct plexon_user *u = USER_OF(l);

		tree_remove(t, l);
		free(u->name);
		free(u);
	}
}

static void groups_free(struct plexon_tree *t)
{
	struct plexon_tree_link *l;

	while ((l = t->root) != NULL) {
		struct plexon_group *g = GROUP_OF(l);

		tree_remove(t, l);
		free(g->name);
		free(g);
	}
}

void plexon_users_free(struct plexon_queue *q)
{
	users_free(&q->users);
	groups_free(&q->groups);
}

static size_t nss_buffer_size(int name)
{
	long n = sysconf(name);

	return n > 0 ? (size_t)n : 65536;
}

int plexon_passwd_populate(struct plexon_queue *q)
{
	size_t size;
	char *buf;
	struct passwd pw, *res;

	if (getenv("VALGRIND") != NULL) {
		pwarnx("running on valgrind, skipping user database.\nglibc will dlopen nss_switch "
		       "and never release it back, which makes valgrind think there is a leak "
		       "when there isn't");
		return 0;
	}
	size = nss_buffer_size(_SC_GETPW_R_SIZE_MAX);
	buf = malloc(size);
	if (buf == NULL)
		goto nomem;
	setpwent();
	while (getpwent_r(&pw, buf, size, &res) == 0 && res != NULL) {
		struct plexon_user *u = calloc(1, sizeof(*u));

		if (u == NULL || (u->name = strdup(pw.pw_name)) == NULL) {
			free(u);
			endpwent();
			free(buf);
			goto nomem;
		}
		u->uid = pw.pw_uid;
		if (tree_insert(&q->users, &u->link, cmp_uid) != NULL) {
			pwarnx("unexpected collision in pwd uid %d", (int)pw.pw_uid);
			free(u->name);
			free(u);
		}
	}
	endpwent();
	free(buf);
	return 0;
nomem:
	errno = ENOMEM;
	users_free(&q->users);
	pwarn("Can't build user database, not fatal");
	return -1;
}

int plexon_group_populate(struct plexon_queue *q)
{
	size_t size;
	char *buf;
	struct group gr, *res;

	if (getenv("VALGRIND") != NULL) {
		pwarnx("running on valgrind, skipping group database\nglibc will dlopen nss_switch "
		       "and never release it back\nwhich makes valgrind think there is a leak when "
		       "there isn't");
		return 0;
	}
	size = nss_buffer_size(_SC_GETGR_R_SIZE_MAX);
	buf = malloc(size);
	if (buf == NULL)
		goto nomem;
	setgrent();
	while (getgrent_r(&gr, buf, size, &res) == 0 && res != NULL) {
		struct plexon_group *g = calloc(1, sizeof(*g));

		if (g == NULL || (g->name = strdup(gr.gr_name)) == NULL) {
			free(g);
			endgrent();
			free(buf);
			goto nomem;
		}
		g->gid = gr.gr_gid;
		if (tree_insert(&q->groups, &g->link, cmp_gid) != NULL) {
			pwarnx("unexpected collision in group gid %d", (int)gr.gr_gid);
			free(g->name);
			free(g);
		}
	}
	endgrent();
	free(buf);
	return 0;
nomem:
	errno = ENOMEM;
	groups_free(&q->groups);
	pwarn("Can't build group database, not fatal");
	return -1;
}

struct plexon_user *plexon_user_lookup(struct plexon_queue *q, uint32_t uid)
{
	struct plexon_tree_link *l = tree_find(&q->users, &uid, key_uid);

	if (l == NULL) {
		errno = ESRCH;
		return NULL;
	}
	return USER_OF(l);
}

struct plexon_group *plexon_group_lookup(struct plexon_queue *q, uint32_t gid)
{
	struct plexon_tree_link *l = tree_find(&q->groups, &gid, key_gid);

	if (l == NULL) {
		errno = ESRCH;
		return NULL;
	}
	return GROUP_OF(l);
}

/* The kprobe trace events: their arguments as BTF member chains, the fetch texts the kernel
 * reads them with, and their definitions in tracefs. */
#define _GNU_SOURCE
#include "be_kprobe.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define PWD "task_struct.fs fs_struct.pwd.dentry"
#define MNT "task_struct.fs fs_struct.pwd.mnt"
#define NAME " dentry.d_name.name +0"
#define TTY "task_struct.signal signal_struct.tty"
#define NS "task_struct.nsproxy nsproxy."

static const struct kprobe_arg_def task_args[KA_TASK_COUNT] = {
	{"cap_inheritable", KPROBE_TYPE_U64, "task_struct.cred cred.cap_inheritable"},
	{"cap_permitted", KPROBE_TYPE_U64, "task_struct.cred cred.cap_permitted"},
	{"cap_effective", KPROBE_TYPE_U64, "task_struct.cred cred.cap_effective"},
	{"cap_bset", KPROBE_TYPE_U64, "task_struct.cred cred.cap_bset"},
	{"cap_ambient", KPROBE_TYPE_U64, "task_struct.cred cred.cap_ambient"},
	{"start_boottime", KPROBE_TYPE_U64, "task_struct.start_boottime"},
	{"tty_addr", KPROBE_TYPE_U64, TTY},
	{"root_k", KPROBE_TYPE_U64, "task_struct.fs fs_struct.root.dentry"},
	{"mnt_root_k", KPROBE_TYPE_U64, MNT " vfsmount.mnt_root"},
	{"mnt_mountpoint_k", KPROBE_TYPE_U64, MNT " (mount.mnt_mountpoint-mount.mnt)"},
	{"pwd_k0", KPROBE_TYPE_U64, PWD},
	{"pwd_k1", KPROBE_TYPE_U64, PWD " dentry.d_parent"},
	{"pwd_k2", KPROBE_TYPE_U64, PWD " dentry.d_parent dentry.d_parent"},
	{"pwd_k3", KPROBE_TYPE_U64, PWD " dentry.d_parent dentry.d_parent dentry.d_parent"},
	{"pwd_k4", KPROBE_TYPE_U64,
	 PWD " dentry.d_parent dentry.d_parent dentry.d_parent dentry.d_parent"},
	{"pwd_k5", KPROBE_TYPE_U64,
	 PWD " dentry.d_parent dentry.d_parent dentry.d_parent dentry.d_parent dentry.d_parent"},
	{"pwd_k6", KPROBE_TYPE_U64,
	 PWD " dentry.d_parent dentry.d_parent dentry.d_parent dentry.d_parent dentry.d_parent"
	     " dentry.d_parent"},
	{"root_s", KPROBE_TYPE_STRING, "task_struct.fs fs_struct.root.dentry" NAME},
	{"mnt_root_s", KPROBE_TYPE_STRING, MNT " vfsmount.mnt_root" NAME},
	{"mnt_mountpoint_s", KPROBE_TYPE_STRING, MNT " (mount.mnt_mountpoint-mount.mnt)" NAME},
	{"pwd_s0", KPROBE_TYPE_STRING, PWD NAME},
	{"pwd_s1", KPROBE_TYPE_STRING, PWD " dentry.d_parent" NAME},
	{"pwd_s2", KPROBE_TYPE_STRING, PWD " dentry.d_parent dentry.d_parent" NAME},
	{"pwd_s3", KPROBE_TYPE_STRING, PWD " dentry.d_parent dentry.d_parent dentry.d_parent" NAME},
	{"pwd_s4", KPROBE_TYPE_STRING,
	 PWD " dentry.d_parent dentry.d_parent dentry.d_parent dentry.d_parent" NAME},
	{"pwd_s5", KPROBE_TYPE_STRING,
	 PWD " dentry.d_parent dentry.d_parent dentry.d_parent dentry.d_parent dentry.d_parent" NAME},
	{"pwd_s6", KPROBE_TYPE_STRING,
	 PWD " dentry.d_parent dentry.d_parent dentry.d_parent dentry.d_parent dentry.d_parent"
	     " dentry.d_parent" NAME},
	{"comm", KPROBE_TYPE_STRING, "task_struct.comm"},
	{"uid", KPROBE_TYPE_U32, "task_struct.cred cred.uid"},
	{"gid", KPROBE_TYPE_U32, "task_struct.cred cred.gid"},
	{"suid", KPROBE_TYPE_U32, "task_struct.cred cred.suid"},
	{"sgid", KPROBE_TYPE_U32, "task_struct.cred cred.sgid"},
	{"euid", KPROBE_TYPE_U32, "task_struct.cred cred.euid"},
	{"egid", KPROBE_TYPE_U32, "task_struct.cred cred.egid"},
	{"pgid", KPROBE_TYPE_U32, NULL},
	{"sid", KPROBE_TYPE_U32, NULL},
	{"pid", KPROBE_TYPE_U32, "task_struct.tgid"},
	{"tid", KPROBE_TYPE_U32, "task_struct.pid"},
	{"ppid", KPROBE_TYPE_U32, "task_struct.group_leader task_struct.real_parent task_struct.tgid"},
	{"exit_code", KPROBE_TYPE_S32, "task_struct.exit_code"},
	{"tty_major", KPROBE_TYPE_U32, TTY " tty_struct.driver tty_driver.major"},
	{"tty_minor_start", KPROBE_TYPE_U32, TTY " tty_struct.driver tty_driver.minor_start"},
	{"tty_minor_index", KPROBE_TYPE_U32, TTY " tty_struct.index"},
	{"uts_inonum", KPROBE_TYPE_U32, NS "uts_ns uts_namespace.proc_inum"},
	{"ipc_inonum", KPROBE_TYPE_U32, NS "ipc_ns ipc_namespace.proc_inum"},
	{"mnt_inonum", KPROBE_TYPE_U32, NS "mnt_ns mnt_namespace.proc_inum"},
	{"net_inonum", KPROBE_TYPE_U32, NS "net_ns net_namespace.proc_inum"},
};

#define GROUP_PIDS_SIGNAL(type)                                                              \
	"task_struct.group_leader task_struct.signal (signal_struct.pids+(8*pid_type." type    \
	")) (pid.numbers+0).upid.nr"
#define GROUP_PIDS_TASK(type)                                                                \
	"task_struct.group_leader ((task_struct.pids+16)+(24*pid_type." type                   \
	")) (pid.numbers+0).upid.nr"

const struct kprobe_def kprobe_defs[KPROBE_COUNT] = {
	{"wake_up_new_task", KPROBE_SAMPLE_NEW_TASK, 0, KA_TASK_COUNT},
	{"taskstats_exit", KPROBE_SAMPLE_EXIT, 0, KA_TASK_COUNT},
	{"proc_exec_connector", KPROBE_SAMPLE_EXEC_ARGS, 0, KA_ALL_COUNT},
};

static const char *const stack_names[KPROBE_STACK_WORDS] = {
	"stack_0",  "stack_1",  "stack_2",  "stack_3",  "stack_4",  "stack_5",  "stack_6",
	"stack_7",  "stack_8",  "stack_9",  "stack_10", "stack_11", "stack_12", "stack_13",
	"stack_14", "stack_15", "stack_16", "stack_17", "stack_18", "stack_19", "stack_20",
	"stack_21", "stack_22", "stack_23", "stack_24", "stack_25", "stack_26", "stack_27",
	"stack_28", "stack_29", "stack_30", "stack_31", "stack_32", "stack_33", "stack_34",
	"stack_35", "stack_36", "stack_37", "stack_38", "stack_39", "stack_40", "stack_41",
	"stack_42", "stack_43", "stack_44", "stack_45", "stack_46", "stack_47", "stack_48",
	"stack_49", "stack_50", "stack_51", "stack_52", "stack_53", "stack_54",
};

#define STACK "task_struct.mm mm_struct.start_stack +8 "
#define S8(n) STACK #n
static const char *const stack_exps[KPROBE_STACK_WORDS] = {
	S8(0),   S8(8),   S8(16),  S8(24),  S8(32),  S8(40),  S8(48),  S8(56),  S8(64),  S8(72),
	S8(80),  S8(88),  S8(96),  S8(104), S8(112), S8(120), S8(128), S8(136), S8(144), S8(152),
	S8(160), S8(168), S8(176), S8(184), S8(192), S8(200), S8(208), S8(216), S8(224), S8(232),
	S8(240), S8(248), S8(256), S8(264), S8(272), S8(280), S8(288), S8(296), S8(304), S8(312),
	S8(320), S8(328), S8(336), S8(344), S8(352), S8(360), S8(368), S8(376), S8(384), S8(392),
	S8(400), S8(408), S8(416), S8(424), S8(432),
};

void kprobe_arg_get(const struct plexon_btf *t, size_t i, struct kprobe_arg_def *out)
{
	if (i < KA_TASK_COUNT) {
		*out = task_args[i];
		if (i == KA_PGID || i == KA_SID) {
			int signal = t != NULL && plexon_btf_lookup(t, "signal_struct.pids") != -1;

			if (i == KA_PGID)
				out->expression = signal ? GROUP_PIDS_SIGNAL("PIDTYPE_PGID")
							 : GROUP_PIDS_TASK("PIDTYPE_PGID");
			else
				out->expression = signal ? GROUP_PIDS_SIGNAL("PIDTYPE_SID")
							 : GROUP_PIDS_TASK("PIDTYPE_SID");
		}
		return;
	}
	if (i == KA_ARGC) {
		out->name = "argc";
		out->type = KPROBE_TYPE_U64;
		out->expression = "task_struct.mm mm_struct.start_stack +0";
		return;
	}
	out->name = stack_names[i - KA_STACK0];
	out->type = KPROBE_TYPE_U64;
	out->expression = stack_exps[i - KA_STACK0];
}

size_t kprobe_arg_size(size_t i)
{
	if (i >= KA_TASK_COUNT)
		return 8;
	switch (task_args[i].type) {
	case KPROBE_TYPE_U64:
		return 8;
	default: /* 32-bit numbers and the offset-and-length word of a string */
		return 4;
	}
}

size_t kprobe_arg_offset(size_t i)
{
	size_t off = 8; /* the probed address comes first */

	for (size_t k = 0; k < i; k++)
		off += kprobe_arg_size(k);
	return off;
}

/* ---- tracefs ---- */

static const char *const default_roots[2] = {"/sys/kernel/debug/tracing", "/sys/kernel/tracing"};
static char *custom_root;

void kprobe_set_tracefs_root(const char *root)
{
	free(custom_root);
	custom_root = root != NULL ? strdup(root) : NULL;
}

int open_tracing(const char *name, int flags)
{
	const char *roots[2];
	int errs[2] = {0, 0}, n;
	char path[PATH_MAX];

	if (custom_root != NULL) {
		roots[0] = custom_root;
		n = 1;
	} else {
		roots[0] = default_roots[0];
		roots[1] = default_roots[1];
		n = 2;
	}
	for (int i = 0; i < n; i++) {
		int fd, w = snprintf(path, sizeof(path), "%s/%s", roots[i], name);

		if (w < 0 || (size_t)w >= sizeof(path)) {
			errno = ENAMETOOLONG;
			return -1;
		}
		fd = open(path, flags | O_CLOEXEC);
		if (fd != -1)
			return fd;
		errs[i] = errno;
	}
	for (int i = 0; i < n; i++) {
		errno = errs[i];
		pwarn("open: %s/%s", roots[i], name);
	}
	errno = errs[n - 1];
	return -1;
}

/* ---- expressions ---- */

#define EXP_MAX 1023
#define TOKEN_MAX 255

static int number_of(const char *text, long *value)
{
	char *end;
	long v;

	errno = 0;
	v = strtol(text, &end, 10);
	if (end == text || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
		return -1;
	*value = v;
	return 0;
}

/* Splits the inside of "(left op right)" at its one operator of depth one. */
static int kprobe_exp_split(const char *text, size_t close, char *left, char *right, char *op)
{
	int depth = 0;
	size_t at = 0;

	*op = '\0';
	for (size_t i = 1; i < close; i++) {
		char c = text[i];

		if (c == '(')
			depth++;
		else if (c == ')') {
			if (--depth < 0) {
				pwarnx("unbalanced parenthesis");
				return -1;
			}
		} else if (depth == 0 && (c == '+' || c == '-' || c == '*')) {
			if (*op != '\0') {
				pwarnx("multiple operators");
				return -1;
			}
			*op = c;
			at = i;
		}
	}
	if (depth != 0) {
		pwarnx("unbalanced parenthesis");
		return -1;
	}
	if (*op == '\0') {
		pwarnx("no operator");
		return -1;
	}
	if (at - 1 > TOKEN_MAX) {
		pwarnx("left token overflow");
		return -1;
	}
	if (close - at - 1 > TOKEN_MAX) {
		pwarnx("right token overflow");
		return -1;
	}
	if (at == 1) {
		pwarnx("empty left token");
		return -1;
	}
	if (close - at - 1 == 0) {
		pwarnx("empty right token");
		return -1;
	}
	memcpy(left, text + 1, at - 1);
	left[at - 1] = '\0';
	memcpy(right, text + at + 1, close - at - 1);
	right[close - at - 1] = '\0';
	return 0;
}

int kprobe_exp(const struct plexon_btf *t, const char *text, long *value)
{
	char left[TOKEN_MAX + 1], right[TOKEN_MAX + 1], op;
	const char *close;
	long a, b;

	if (strnlen(text, EXP_MAX + 1) > EXP_MAX) {
		pwarnx("expression too long");
		errno = E2BIG;
		return -1;
	}
	if (text[0] != '(') {
		if (number_of(text, value) == 0)
			return 0;
		*value = t != NULL ? plexon_btf_lookup(t, text) : -1;
		if (*value != -1)
			return 0;
		pwarnx("expression unresolved: %s", text);
		errno = ENOENT;
		return -1;
	}
	close = strrchr(text, ')');
	if (close == NULL) {
		pwarnx("unclosed parenthesis: %s", text);
		errno = EINVAL;
		return -1;
	}
	if (kprobe_exp_split(text, (size_t)(close - text), left, right, &op) != 0) {
		pwarnx("can't split expression: %s", text);
		errno = EINVAL;
		return -1;
	}
	if (kprobe_exp(t, left, &a) != 0) {
		pwarnx("left expression is unresolved: %s", left);
		return -1;
	}
	if (kprobe_exp(t, right, &b) != 0) {
		pwarnx("right expression is unresolved: %s", right);
		return -1;
	}
	switch (op) {
	case '+':
		*value = a + b;
		break;
	case '-':
		*value = a - b;
		break;
	case '*':
		*value = a * b;
		break;
	default:
		pwarnx("invalid operator `%c`: %s", op, text);
		errno = EINVAL;
		return -1;
	}
	if (close[1] == '.' && close[2] != '\0') {
		long member = t != NULL ? plexon_btf_lookup(t, close + 2) : -1;

		if (member == -1) {
			pwarnx("expression unresolved: %s", close + 2);
			errno = ENOENT;
			return -1;
		}
		*value += member;
	} else if (close[1] != '\0') {
		pwarnx("expression unresolved: %s", close + 1);
		errno = EINVAL;
		return -1;
	}
	return 0;
}

/* ---- definition lines ---- */

#define MAX_TOKENS 127

static const char *type_name(int type)
{
	switch (type) {
	case KPROBE_TYPE_U64:
		return "u64";
	case KPROBE_TYPE_U32:
		return "u32";
	case KPROBE_TYPE_S32:
		return "s32";
	default:
		return "string";
	}
}

int kprobe_make_arg(const struct plexon_btf *t, const char *reg, const struct kprobe_arg_def *a,
		    char *buf, size_t size)
{
	char exp[EXP_MAX + 1], fetch[4096], next[4096], *save = NULL, *tok;
	int n = 0, w;

	if (strlen(a->expression) > EXP_MAX) {
		pwarnx("expression too long");
		errno = E2BIG;
		return -1;
	}
	strcpy(exp, a->expression);
	snprintf(fetch, sizeof(fetch), "%%%s", reg);
	for (tok = strtok_r(exp, " ", &save); tok != NULL; tok = strtok_r(NULL, " ", &save)) {
		long off;

		if (++n > MAX_TOKENS) {
			pwarnx("too many tokens");
			errno = E2BIG;
			return -1;
		}
		if (kprobe_exp(t, tok, &off) != 0)
			return -1;
		w = snprintf(next, sizeof(next), "%+ld(%s)", off, fetch);
		if (w < 0 || (size_t)w >= sizeof(next)) {
			errno = E2BIG;
			return -1;
		}
		memcpy(fetch, next, (size_t)w + 1);
	}
	w = snprintf(buf, size, "%s=%s:%s", a->name, fetch, type_name(a->type));
	if (w < 0 || (size_t)w >= size) {
		errno = E2BIG;
		return -1;
	}
	return 0;
}

void kprobe_event_name(const struct kprobe_def *d, uint64_t queue_id, char *buf, size_t size)
{
	snprintf(buf, size, "plexon_%s_%llu_%llu", d->symbol, (unsigned long long)getpid(),
		 (unsigned long long)queue_id);
}

int kprobe_definition(const struct plexon_btf *t, const struct kprobe_def *d, const char *name,
		      char *buf, size_t size)
{
	char arg[4096];
	size_t len;
	int w = snprintf(buf, size, "%c:%s %s", d->is_return ? 'r' : 'p', name, d->symbol);

	if (w < 0 || (size_t)w >= size) {
		errno = E2BIG;
		return -1;
	}
	len = (size_t)w;
	for (size_t i = 0; i < d->n_args; i++) {
		struct kprobe_arg_def a;

		kprobe_arg_get(t, i, &a);
		if (kprobe_make_arg(t, "di", &a, arg, sizeof(arg)) != 0)
			return -1;
		w = snprintf(buf + len, size - len, " %s", arg);
		if (w < 0 || (size_t)w >= size - len) {
			errno = E2BIG;
			return -1;
		}
		len += (size_t)w;
	}
	return 0;
}

static int kprobe_events_write(const char *line)
{
	int fd = open_tracing("kprobe_events", O_WRONLY | O_APPEND), rc, saved;
	size_t len = strlen(line);
	char *copy;

	if (fd == -1)
		return -1;
	copy = malloc(len + 2);
	if (copy == NULL) {
		close(fd);
		return -1;
	}
	memcpy(copy, line, len);
	copy[len] = '\n';
	copy[len + 1] = '\0';
	rc = write_all(fd, copy, len + 1);
	saved = errno;
	free(copy);
	close(fd);
	errno = saved;
	return rc;
}

int kprobe_uninstall(const struct kprobe_def *d, uint64_t queue_id)
{
	char name[256], line[300];

	kprobe_event_name(d, queue_id, name, sizeof(name));
	snprintf(line, sizeof(line), "-:%s", name);
	if (kprobe_events_write(line) != 0) {
		if (errno != ENOENT)
			pwarn("kprobe_uninstall");
		return -1;
	}
	return 0;
}

#define LINE_MAX_BYTES 65536

int kprobe_install(const struct plexon_btf *t, const struct kprobe_def *d, uint64_t queue_id)
{
	char name[256], *line;
	int rc, saved;

	kprobe_uninstall(d, queue_id);
	line = malloc(LINE_MAX_BYTES);
	if (line == NULL)
		return -1;
	kprobe_event_name(d, queue_id, name, sizeof(name));
	rc = kprobe_definition(t, d, name, line, LINE_MAX_BYTES);
	if (rc == 0)
		rc = kprobe_events_write(line);
	saved = errno;
	free(line);
	errno = saved;
	return rc;
}

int kprobe_install_all(const struct plexon_btf *t, uint64_t queue_id)
{
	for (size_t i = 0; i < KPROBE_COUNT; i++) {
		if (kprobe_install(t, &kprobe_defs[i], queue_id) == 0)
			continue;
		int saved = errno;

		pwarnx("kprobe %s failed", kprobe_defs[i].symbol);
		while (i-- > 0)
			kprobe_uninstall(&kprobe_defs[i], queue_id);
		errno = saved;
		return -1;
	}
	return 0;
}

void kprobe_uninstall_all(uint64_t queue_id)
{
	for (size_t i = 0; i < KPROBE_COUNT; i++)
		kprobe_uninstall(&kprobe_defs[i], queue_id);
}

long format_data_offset(const char *format)
{
	const char *p = strstr(format, "\n\n");
	char *end;
	long v;

	if (p == NULL)
		return -1;
	p = strstr(p + 2, "offset:");
	if (p == NULL)
		return -1;
	p += strlen("offset:");
	errno = 0;
	v = strtol(p, &end, 10);
	if (end == p || *end != ';' || errno != 0 || v < 0)
		return -1;
	return v;
}

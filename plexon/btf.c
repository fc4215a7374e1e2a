/* Kernel structure offsets and function shapes from BTF: the dotted-name table of the kprobe
 * back end and the parameter questions of the ebpf back end. */
#define _GNU_SOURCE
#include "plexon_btf.h"

#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

static const char *const dotnames[PLEXON_BTF_ENTRIES] = {
	"cred.cap_ambient", "cred.cap_bset", "cred.cap_effective", "cred.cap_inheritable",
	"cred.cap_permitted", "cred.egid", "cred.euid", "cred.gid", "cred.sgid", "cred.suid",
	"cred.uid", "dentry.d_name.name", "dentry.d_parent", "fs_struct.pwd.dentry",
	"fs_struct.pwd.mnt", "fs_struct.root.dentry", "ipc_namespace.proc_inum",
	"mm_struct.start_stack", "mount.mnt", "mount.mnt_mountpoint", "mnt_namespace.proc_inum",
	"net_namespace.proc_inum", "nsproxy.ipc_ns", "nsproxy.mnt_ns", "nsproxy.net_ns",
	"nsproxy.uts_ns", "pid.numbers", "pid_type.PIDTYPE_PGID", "pid_type.PIDTYPE_SID",
	"signal_struct.pids", "signal_struct.tty", "task_struct.comm", "task_struct.cred",
	"task_struct.exit_code", "task_struct.fs", "task_struct.group_leader", "task_struct.mm",
	"task_struct.nsproxy", "task_struct.pid", "task_struct.pids", "task_struct.real_parent",
	"task_struct.start_boottime", "task_struct.signal", "task_struct.tgid",
	"tty_driver.major", "tty_driver.minor_start", "tty_struct.driver", "tty_struct.index",
	"upid.nr", "uts_namespace.proc_inum", "vfsmount.mnt_root",
};

static const struct {
	const char *name;
	const char *alt[2];
} alternatives[] = {
	{"task_struct.start_boottime", {"task_struct.real_start_time", NULL}},
	{"uts_namespace.proc_inum", {"uts_namespace.ns.inum", NULL}},
	{"ipc_namespace.proc_inum", {"ipc_namespace.ns.inum", NULL}},
	{"mnt_namespace.proc_inum", {"mnt_namespace.ns.inum", NULL}},
	{"net_namespace.proc_inum", {"net.ns.inum", "net.proc_inum"}},
};

/* Release tables for kernels without BTF; none ship. */
static const struct plexon_btf_release {
	const char *release;
	long values[PLEXON_BTF_ENTRIES];
} releases[1];
static const size_t n_releases = 0;

static const struct btf_type *skip_mods(const struct btf *btf, __u32 *id)
{
	const struct btf_type *t = btf__type_by_id(btf, *id);

	while (t != NULL && (btf_is_const(t) || btf_is_volatile(t) || btf_is_typedef(t) ||
			     btf_is_restrict(t))) {
		*id = t->type;
		t = btf__type_by_id(btf, *id);
	}
	return t;
}

/* Finds MEMBER in the struct or union TYPE_ID, looking into unnamed members; adds its bit
 * offset to *BITS and returns its type id, or 0. */
static __u32 find_member(const struct btf *btf, __u32 type_id, const char *member, long *bits,
			 int depth)
{
	const struct btf_type *t = skip_mods(btf, &type_id);
	const struct btf_member *m;

	if (t == NULL || depth > 8 || !(btf_is_struct(t) || btf_is_union(t))) {
		errno = EINVAL;
		return 0;
	}
	m = btf_members(t);
	for (__u16 i = 0; i < btf_vlen(t); i++, m++) {
		const char *name = btf__name_by_offset(btf, m->name_off);
		long off = (long)btf_member_bit_offset(t, i);

		if (name == NULL || name[0] == '\0') {
			long inner = 0;
			__u32 found = find_member(btf, m->type, member, &inner, depth + 1);

			if (found != 0) {
				*bits += off + inner;
				return found;
			}
			continue;
		}
		if (strcmp(name, member) != 0)
			continue;
		if (btf_member_bitfield_size(t, i) != 0) {
			errno = EINVAL;
			return 0;
		}
		*bits += off;
		return m->type;
	}
	errno = ENOENT;
	return 0;
}

long btf_root_offset(const struct btf *btf, const char *name, int try_alternatives)
{
	char copy[1024], *save = NULL, *part;
	long bits = 0;
	__s32 id;

	if (try_alternatives) {
		long v = btf_root_offset(btf, name, 0);

		if (v >= 0)
			return v;
		for (size_t i = 0; i < sizeof(alternatives) / sizeof(alternatives[0]); i++) {
			if (strcmp(alternatives[i].name, name) != 0)
				continue;
			for (int j = 0; j < 2 && alternatives[i].alt[j] != NULL; j++) {
				v = btf_root_offset(btf, alternatives[i].alt[j], 0);
				if (v >= 0) {
					pdebugx("found alternative for %s as %s (%ld)", name,
						alternatives[i].alt[j], v);
					return v;
				}
			}
		}
		return -1;
	}
	if (strlen(name) >= sizeof(copy))
		return -1;
	while (*name == '.')
		name++;
	strcpy(copy, name);
	part = strtok_r(copy, ".", &save);
	if (part == NULL)
		return -1;
	id = btf__find_by_name_kind(btf, part, BTF_KIND_STRUCT);
	if (id < 0)
		id = btf__find_by_name_kind(btf, part, BTF_KIND_UNION);
	if (id < 0)
		return -1;
	while ((part = strtok_r(NULL, ".", &save)) != NULL) {
		__u32 next = find_member(btf, (__u32)id, part, &bits, 0);

		if (next == 0)
			return -1;
		id = (__s32)next;
	}
	if (bits % 8 != 0)
		return -1;
	return bits / 8;
}

static long enum_value(const struct btf *btf, const char *name)
{
	char type[256], value[256];
	const char *dot = strchr(name, '.');
	const struct btf_type *t;
	const struct btf_enum *e;
	__s32 id;

	if (dot == NULL || (size_t)(dot - name) >= sizeof(type) || strlen(dot + 1) >= sizeof(value))
		return -1;
	memcpy(type, name, (size_t)(dot - name));
	type[dot - name] = '\0';
	strcpy(value, dot + 1);
	id = btf__find_by_name_kind(btf, type, BTF_KIND_ENUM);
	if (id < 0)
		return -1;
	t = btf__type_by_id(btf, (__u32)id);
	e = btf_enum(t);
	for (__u16 i = 0; i < btf_vlen(t); i++, e++) {
		const char *n = btf__name_by_offset(btf, e->name_off);

		if (n != NULL && strcmp(n, value) == 0)
			return e->val;
	}
	return -1;
}

static const struct btf_type *func_proto(const struct btf *btf, const char *func)
{
	__s32 id = btf__find_by_name_kind(btf, func, BTF_KIND_FUNC);
	const struct btf_type *t;

	if (id < 0)
		return NULL;
	t = btf__type_by_id(btf, (__u32)id);
	if (t == NULL)
		return NULL;
	t = btf__type_by_id(btf, t->type);
	return t != NULL && btf_is_func_proto(t) ? t : NULL;
}

int btf_number_of_params(const struct btf *btf, const char *func)
{
	const struct btf_type *proto = func_proto(btf, func);

	return proto != NULL ? btf_vlen(proto) : -1;
}

int btf_index_of_param(const struct btf *btf, const char *func, const char *param)
{
	const struct btf_type *proto = func_proto(btf, func);
	const struct btf_param *p;

	if (proto == NULL)
		return -1;
	p = btf_params(proto);
	for (int i = 0; i < btf_vlen(proto); i++, p++) {
		const char *name = btf__name_by_offset(btf, p->name_off);

		if (name == NULL) {
			pwarnx("name for offset %d not found, this is likely a bug", (int)p->name_off);
			continue;
		}
		if (strcmp(name, param) == 0)
			return i;
	}
	return -1;
}

int btf_number_of_params_of_ptr(const struct btf *btf, const char *type, const char *member)
{
	__s32 id = btf__find_by_name_kind(btf, type, BTF_KIND_STRUCT);
	const struct btf_type *t;
	long bits = 0;
	__u32 mid;

	if (id < 0)
		return -1;
	mid = find_member(btf, (__u32)id, member, &bits, 0);
	if (mid == 0)
		return -1;
	t = skip_mods(btf, &mid);
	if (t == NULL || !btf_is_ptr(t))
		return -1;
	mid = t->type;
	t = skip_mods(btf, &mid);
	return t != NULL && btf_is_func_proto(t) ? btf_vlen(t) : -1;
}

static int hidden_failure(const char *name)
{
	return strcmp(name, "signal_struct.pids") == 0 || strcmp(name, "task_struct.pids") == 0;
}

struct plexon_btf *plexon_btf_from(const struct btf *btf, const char *name)
{
	struct plexon_btf *t = calloc(1, sizeof(*t));
	int failed = 0, failed_hidden = 0;

	if (t == NULL)
		return NULL;
	t->name = strdup(name != NULL ? name : "sys");
	if (t->name == NULL) {
		free(t);
		return NULL;
	}
	for (int i = 0; i < PLEXON_BTF_ENTRIES; i++) {
		long v = btf_root_offset(btf, dotnames[i], 1);

		if (v < 0)
			v = enum_value(btf, dotnames[i]);
		t->entries[i].dotname = dotnames[i];
		t->entries[i].value = v;
		if (v < 0) {
			failed++;
			if (hidden_failure(dotnames[i]))
				failed_hidden++;
			if (!hidden_failure(dotnames[i]) || plexon_verbosity() > 1)
				pwarnx("dotname=%s failed", dotnames[i]);
		}
		pdebugx("dotname=%s off=%ld (bitoff=%ld)", dotnames[i], v, v * 8);
	}
	if (failed > 1 || (failed == 1 && failed_hidden != 1)) {
		plexon_btf_free(t);
		errno = EOPNOTSUPP;
		return NULL;
	}
	return t;
}

struct plexon_btf *plexon_btf_open2(const char *path, const char *name)
{
	struct btf *btf = path != NULL ? btf__parse(path, NULL) : btf__load_vmlinux_btf();
	struct plexon_btf *t;

	if (btf == NULL) {
		if (errno == 0)
			errno = EOPNOTSUPP;
		return NULL;
	}
	t = plexon_btf_from(btf, name);
	btf__free(btf);
	return t;
}

static size_t common_prefix(const char *a, const char *b)
{
	size_t n = 0;

	while (a[n] != '\0' && a[n] == b[n])
		n++;
	return n;
}

static size_t common_suffix(const char *a, const char *b)
{
	size_t la = strlen(a), lb = strlen(b), n = 0;

	while (n < la && n < lb && a[la - 1 - n] == b[lb - 1 - n])
		n++;
	return n;
}

struct plexon_btf *plexon_btf_open(void)
{
	struct plexon_btf *t = plexon_btf_open2(NULL, NULL);
	struct utsname u;
	size_t best = 0, best_i = 0;
	int saved = errno;

	if (t != NULL || uname(&u) != 0 || n_releases == 0) {
		errno = saved;
		return t;
	}
	for (size_t i = 0; i < n_releases; i++) {
		size_t p = common_prefix(releases[i].release, u.release);
		size_t score = p != 0 ? p + common_suffix(releases[i].release, u.release) : 0;

		if (score > best) {
			best = score;
			best_i = i;
		}
	}
	t = calloc(1, sizeof(*t));
	if (t == NULL || (t->name = strdup(releases[best_i].release)) == NULL) {
		free(t);
		return NULL;
	}
	for (int i = 0; i < PLEXON_BTF_ENTRIES; i++) {
		t->entries[i].dotname = dotnames[i];
		t->entries[i].value = releases[best_i].values[i];
	}
	return t;
}

long plexon_btf_lookup(const struct plexon_btf *t, const char *dotname)
{
	for (int i = 0; i < PLEXON_BTF_ENTRIES; i++)
		if (strcmp(t->entries[i].dotname, dotname) == 0)
			return t->entries[i].value;
	return -1;
}

void plexon_btf_free(struct plexon_btf *t)
{
	if (t == NULL)
		return;
	free(t->name);
	free(t);
}

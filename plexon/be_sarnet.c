/* The sarnet back end: the queue's rules evaluated in the kernel by the sarnet object, which
 * writes out only the exec, fork and exit records that pass. The records are printed. */
#define _GNU_SOURCE
#include "be_sarnet.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "sarnet.skel.h"

/* OBJ is closed once the programs are attached; the links and the two maps' descriptors of
 * the back end's own are what is left of it. */
struct sarnet_backend {
	struct bpf_object *obj;
	struct bpf_link **links;
	size_t n_links;
	struct ring_buffer *rb;
	int rb_fd;
	int rb_in_epoll;
	int output_fd;
	int pcpu_fd;
};

_Static_assert(sizeof(struct sarnet_rule_pcpu) % 8 == 0, "per-CPU rule counters slot");

/* ---- rules ---- */

static int alloc_path(const struct plexon_rule_pattern *p, uint32_t number, uint16_t code,
		      struct sarnet_rule_keys *keys)
{
	struct sarnet_path_entry *e;
	uint16_t meta = (uint16_t)(number * 16 + code);

	if (p->prefix_len >= SARNET_LPM_PATH || p->suffix_len >= SARNET_LPM_PATH) {
		errno = E2BIG;
		return -1;
	}
	if (keys->n + 2 > SARNET_RULE_KEYS) {
		errno = E2BIG;
		return -1;
	}
	e = &keys->entries[keys->n++];
	memset(e, 0, sizeof(*e));
	e->key.prefixlen = (uint32_t)(16 + 8 * p->prefix_len);
	e->key.meta = meta;
	memcpy(e->key.path, p->prefix, p->prefix_len);
	e->value = (uint32_t)p->suffix_len;
	if (p->suffix_len == 0)
		return 0;
	e = &keys->entries[keys->n++];
	memset(e, 0, sizeof(*e));
	e->key.prefixlen = (uint32_t)(16 + 8 * p->suffix_len);
	e->key.meta = (uint16_t)(meta + SARNET_META_SUFFIX);
	memcpy(e->key.path, p->suffix, p->suffix_len);
	e->value = 0;
	return 0;
}

static const char *sarnet_field_name(uint64_t code)
{
	switch (code) {
	case PLEXON_RF_PID: return "process.pid";
	case PLEXON_RF_PPID: return "process.ppid";
	case PLEXON_RF_UID: return "process.uid";
	case PLEXON_RF_GID: return "process.gid";
	case PLEXON_RF_SID: return "process.sid";
	case PLEXON_RF_COMM: return "process.comm";
	case PLEXON_RF_EXE: return "process.exe";
	case PLEXON_RF_FILEPATH: return "file.path";
	case PLEXON_RF_POISON: return "poison";
	}
	return "field";
}

int sarnet_rule_from_plexon(const struct plexon_rule *r, struct sarnet_rule *out,
			    struct sarnet_rule_keys *keys)
{
	memset(out, 0, sizeof(*out));
	keys->n = 0;
	out->number = r->number;
	out->action = r->action;
	for (uint64_t i = 0; i < r->n_fields; i++) {
		const struct plexon_rule_field *f = &r->fields[i];

		/* The kernel entry holds one value and one key set per field: a second one would
		 * overwrite the first or be matched as if it were the only one. */
		if ((out->fields & f->code) != 0) {
			pwarnx("rule %u uses %s more than once, which the sarnet backend cannot evaluate",
			       r->number, sarnet_field_name(f->code));
			errno = EINVAL;
			return -1;
		}
		switch (f->code) {
		case PLEXON_RF_PID:
			out->pid = f->u.num;
			break;
		case PLEXON_RF_PPID:
			out->ppid = f->u.num;
			break;
		case PLEXON_RF_UID:
			out->uid = f->u.num;
			break;
		case PLEXON_RF_GID:
			out->gid = f->u.num;
			break;
		case PLEXON_RF_SID:
			out->sid = f->u.num;
			break;
		case PLEXON_RF_COMM:
			memcpy(out->comm, f->u.name, sizeof(out->comm));
			out->comm[sizeof(out->comm) - 1] = '\0';
			break;
		case PLEXON_RF_POISON:
			out->poison_tag = f->u.tag;
			break;
		case PLEXON_RF_EXE:
			if (alloc_path(&f->u.pattern, r->number, SARNET_META_EXE, keys) != 0) {
				pwarn("exe alloc_path");
				return -1;
			}
			break;
		case PLEXON_RF_FILEPATH:
			if (alloc_path(&f->u.pattern, r->number, SARNET_META_FILEPATH, keys) != 0) {
				pwarn("file_path alloc_path");
				return -1;
			}
			break;
		case PLEXON_RF_FILE_EXEC_CHANGE:
			pwarnx("file.exec_change is not supported in sarnet backend");
			errno = EOPNOTSUPP;
			return -1;
		case PLEXON_RF_EVENT_SCOPE:
			pwarnx("event.scope is not supported in sarnet backend");
			errno = EOPNOTSUPP;
			return -1;
		case PLEXON_RF_POD_NAME:
			pwarnx("pod.name is not supported in sarnet backend");
			errno = EOPNOTSUPP;
			return -1;
		case PLEXON_RF_CONTAINER_IMAGE:
			pwarnx("container.image is not supported in sarnet backend");
			errno = EOPNOTSUPP;
			return -1;
		default:
			pwarnx("bad field->code %llu", (unsigned long long)f->code);
			errno = EINVAL;
			return -1;
		}
		out->fields |= f->code;
	}
	return 0;
}

/* Every rule converted, before anything is loaded, so that a rule set the kernel side cannot
 * hold costs no load. */
static int rules_convert(const struct plexon_ruleset *rs, struct sarnet_rule **rules,
			 struct sarnet_rule_keys **keys)
{
	*rules = NULL;
	*keys = NULL;
	if (rs == NULL || rs->n_rules == 0)
		return 0;
	if (rs->n_rules > SARNET_MAX_RULES) {
		errno = EFBIG;
		return -1;
	}
	*rules = calloc(rs->n_rules, sizeof(**rules));
	*keys = calloc(rs->n_rules, sizeof(**keys));
	if (*rules == NULL || *keys == NULL)
		return -1;
	for (uint64_t i = 0; i < rs->n_rules; i++) {
		if (sarnet_rule_from_plexon(&rs->rules[i], &(*rules)[i], &(*keys)[i]) != 0) {
			pwarnx("plexon_rule_to_sarnet");
			return -1;
		}
	}
	return 0;
}

static int rules_write(struct bpf_object *obj, uint64_t n, const struct sarnet_rule *rules,
		       const struct sarnet_rule_keys *keys)
{
	struct bpf_map *set = bpf_object__find_map_by_name(obj, "ruleset");
	struct bpf_map *lpm = bpf_object__find_map_by_name(obj, "lpm_path");

	if (set == NULL || lpm == NULL) {
		errno = ENOENT;
		return -1;
	}
	for (uint32_t i = 0; i < n; i++) {
		int rc;

		for (size_t k = 0; k < keys[i].n; k++) {
			const struct sarnet_path_entry *e = &keys[i].entries[k];

			rc = bpf_map__update_elem(lpm, &e->key, sizeof(e->key), &e->value,
						  sizeof(e->value), BPF_ANY);
			if (rc != 0) {
				if (e->key.meta & SARNET_META_SUFFIX)
					pwarnx("bpf_map__update_elem post %d", rc);
				else
					pwarnx("bpf_map__update_elem pre %d", rc);
				errno = -rc;
				return -1;
			}
		}
		rc = bpf_map__update_elem(set, &i, sizeof(i), &rules[i], sizeof(rules[i]), BPF_ANY);
		if (rc != 0) {
			pwarnx("bpf_map__update_elem %d", rc);
			errno = -rc;
			return -1;
		}
	}
	return 0;
}

/* ---- records ---- */

static const char *vl_text(const unsigned char *rec, size_t size, const struct sarnet_vl *vl)
{
	if (vl->len == 0 || vl->off < sizeof(struct sarnet_task_event) ||
	    (uint64_t)vl->off + vl->len > size || rec[vl->off + vl->len - 1] != '\0')
		return NULL;
	return (const char *)rec + vl->off;
}

static const char *kind_name(uint16_t kind)
{
	switch (kind) {
	case SARNET_FORK:
		return "SARNET_FORK";
	case SARNET_EXEC:
		return "SARNET_EXEC";
	case SARNET_EXIT:
		return "SARNET_EXIT";
	default:
		return "?";
	}
}

void sarnet_record_print(FILE *stream, const void *data, size_t size)
{
	struct sarnet_task_event te;
	const char *exe, *cwd;
	char comm[17];

	if (size < sizeof(struct sarnet_event)) {
		fprintf(stream, "sarnet event ? len=%zd\n", (ssize_t)size);
		return;
	}
	memset(&te, 0, sizeof(te));
	memcpy(&te, data, size < sizeof(te) ? size : sizeof(te));
	fprintf(stream, "sarnet event %s len=%zd ts=%llu ", kind_name(te.ev.kind), (ssize_t)size,
		(unsigned long long)te.ev.ts);
	if (size < sizeof(te) || te.ev.kind < SARNET_FORK || te.ev.kind > SARNET_EXIT) {
		fputs("?\n", stream);
		return;
	}
	exe = vl_text(data, size, &te.nt.vl_exe);
	cwd = vl_text(data, size, &te.nt.vl_cwd);
	memcpy(comm, te.nt.comm, 16);
	comm[16] = '\0';
	fprintf(stream, "pid=%d exe=%s cap_eff=0x%llx cap_perm=0x%llx uid=%d gid=%d comm=%s cwd=%s \n",
		(int)te.nt.pid, exe != NULL ? exe : "(null)", (unsigned long long)te.nt.cap_eff,
		(unsigned long long)te.nt.cap_perm, (int)te.nt.uid, (int)te.nt.gid, comm,
		cwd != NULL ? cwd : "(null)");
}

static int print_record(void *ctx, void *data, size_t size)
{
	(void)ctx;
	sarnet_record_print(stdout, data, size);
	return 0;
}

/* ---- operations ---- */

static void destroy(struct plexon_queue *q, struct sarnet_backend *b)
{
	if (b == NULL)
		return;
	if (b->rb_in_epoll && q->epollfd != -1 &&
	    epoll_ctl(q->epollfd, EPOLL_CTL_DEL, b->rb_fd, NULL) != 0)
		pwarn("epoll_ctl EPOLL_CTL_DEL");
	ring_buffer__free(b->rb);
	for (size_t i = 0; i < b->n_links; i++)
		bpf_link__destroy(b->links[i]);
	free(b->links);
	bpf_object__close(b->obj);
	if (b->output_fd != -1)
		close(b->output_fd);
	if (b->pcpu_fd != -1)
		close(b->pcpu_fd);
	free(b);
}

void sarnet_queue_close(struct plexon_queue *q)
{
	destroy(q, q->backend);
	q->backend = NULL;
}

static int populate(struct plexon_queue *q)
{
	struct sarnet_backend *b = q->backend;
	int n = ring_buffer__consume(b->rb);

	fflush(stdout);
	if (n < 0) {
		errno = -n;
		return -1;
	}
	return n;
}

int sarnet_queue_update_stats(struct plexon_queue *q)
{
	struct sarnet_backend *b = q->backend;
	struct sarnet_rule_pcpu *values;
	int ncpu;

	if (q->ruleset == NULL)
		return 0;
	ncpu = libbpf_num_possible_cpus();
	if (ncpu < 1) {
		pwarnx("bad libbpf_num_possible_cpus: %d", ncpu);
		errno = EINVAL;
		return -1;
	}
	values = calloc((size_t)ncpu, sizeof(*values));
	if (values == NULL) {
		pwarn("calloc");
		return -1;
	}
	for (uint32_t i = 0; i < q->ruleset->n_rules; i++) {
		struct plexon_rule *r = &q->ruleset->rules[i];
		int rc = bpf_map_lookup_elem(b->pcpu_fd, &i, values);

		if (rc != 0) {
			pwarnx("bpf_map__lookup_elem");
			free(values);
			errno = -rc;
			return -1;
		}
		r->evals = 0;
		r->hits = 0;
		for (int c = 0; c < ncpu; c++) {
			r->evals += values[c].evals;
			r->hits += values[c].hits;
		}
	}
	free(values);
	return 0;
}

static const struct plexon_queue_ops sarnet_ops = {
	NULL, populate, sarnet_queue_update_stats, sarnet_queue_close, NULL,
};

/* The read-only variable NAME of OBJ, in its initial image before load and in the frozen map
 * after. */
static volatile uint32_t *rodata_u32(struct bpf_object *obj, const char *name)
{
	struct btf *btf = bpf_object__btf(obj);
	struct bpf_map *m;

	if (btf == NULL)
		return NULL;
	bpf_object__for_each_map(m, obj) {
		const char *mname = bpf_map__name(m);
		const char *dot = strrchr(mname, '.');
		const struct btf_var_secinfo *vs;
		const struct btf_type *sec;
		size_t size;
		char *data;
		int id;

		if (!bpf_map__is_internal(m) || dot == NULL || strcmp(dot, ".rodata") != 0)
			continue;
		id = btf__find_by_name_kind(btf, ".rodata", BTF_KIND_DATASEC);
		data = (char *)(uintptr_t)bpf_map__initial_value(m, &size);
		if (id < 0 || data == NULL)
			return NULL;
		sec = btf__type_by_id(btf, (__u32)id);
		vs = btf_var_secinfos(sec);
		for (__u16 i = 0; i < btf_vlen(sec); i++, vs++) {
			const struct btf_type *var = btf__type_by_id(btf, vs->type);

			if (strcmp(btf__name_by_offset(btf, var->name_off), name) == 0 &&
			    vs->offset + sizeof(uint32_t) <= size)
				return (volatile uint32_t *)(void *)(data + vs->offset);
		}
	}
	return NULL;
}

#define FAIL(...)                        \
	do {                             \
		int saved_ = errno;      \
		pwarnx(__VA_ARGS__);     \
		errno = saved_;          \
		goto fail;               \
	} while (0)

int sarnet_queue_open_object(struct plexon_queue *q, const void *bytes, size_t size,
			     const char *name)
{
	LIBBPF_OPTS(bpf_object_open_opts, oopts, .object_name = name);
	struct sarnet_rule_keys *keys = NULL;
	struct sarnet_rule *rules = NULL;
	uint64_t n_rules = q->ruleset != NULL ? q->ruleset->n_rules : 0;
	struct sarnet_backend *b;
	struct bpf_program *p;
	struct bpf_map *m;
	volatile uint32_t *active;
	size_t n_progs = 0;
	int saved;

	plexon_libbpf_print_install();
	b = calloc(1, sizeof(*b));
	if (b == NULL)
		return -1;
	b->rb_fd = -1;
	b->output_fd = -1;
	b->pcpu_fd = -1;
	if (rules_convert(q->ruleset, &rules, &keys) != 0)
		goto fail;
	b->obj = bpf_object__open_mem(bytes, size, &oopts);
	if (b->obj == NULL)
		FAIL("can't open the %s object", name);
	bpf_object__for_each_program(p, b->obj) {
		n_progs++;
		if (plexon_verbosity() > 1)
			bpf_program__set_log_level(p, 1);
	}
	active = rodata_u32(b->obj, "rules_active");
	if (active == NULL) {
		errno = ENOENT;
		FAIL("no rules_active in %s", name);
	}
	*active = (uint32_t)n_rules;
	if (bpf_object__load(b->obj) != 0)
		FAIL("can't load the %s object", name);
	active = rodata_u32(b->obj, "rules_active");
	if (active == NULL || *active != (uint32_t)n_rules) {
		errno = EINVAL;
		FAIL("rules_active does not read back");
	}
	if (rules_write(b->obj, n_rules, rules, keys) != 0)
		goto fail;
	m = bpf_object__find_map_by_name(b->obj, "ruleset_pcpu");
	if (m == NULL) {
		errno = ENOENT;
		goto fail;
	}
	b->pcpu_fd = plexon_map_fd_dup(m, sizeof(uint32_t), sizeof(struct sarnet_rule_pcpu));
	if (b->pcpu_fd == -1)
		goto fail;
	m = bpf_object__find_map_by_name(b->obj, "output_ring");
	if (m == NULL) {
		errno = ENOENT;
		FAIL("can't setup ringbuf");
	}
	b->output_fd = plexon_map_fd_dup(m, 0, 0);
	if (b->output_fd == -1)
		goto fail;
	b->rb = ring_buffer__new(b->output_fd, print_record, NULL, NULL);
	if (b->rb == NULL)
		FAIL("can't setup ringbuf");
	b->rb_fd = ring_buffer__epoll_fd(b->rb);
	if (b->rb_fd < 0) {
		errno = EINVAL;
		FAIL("ring_buffer__epoll_fd failed");
	}
	if (queue_epoll_add(q, b->rb_fd) != 0)
		FAIL("epoll_ctl");
	b->rb_in_epoll = 1;
	b->links = calloc(n_progs, sizeof(*b->links));
	if (b->links == NULL)
		goto fail;
	bpf_object__for_each_program(p, b->obj) {
		struct bpf_link *link = bpf_program__attach(p);

		if (link == NULL)
			FAIL("can't attach %s", bpf_program__name(p));
		b->links[b->n_links++] = link;
	}
	/* libbpf keeps the programs' instructions and the BTF while the object lives. */
	bpf_object__close(b->obj);
	b->obj = NULL;
	free(rules);
	free(keys);
	q->backend = b;
	q->ops = &sarnet_ops;
	q->stats.backend = PLEXON_QF_SARNET;
	return 0;
fail:
	saved = errno;
	free(rules);
	free(keys);
	destroy(q, b);
	errno = saved != 0 ? saved : EINVAL;
	return -1;
}

int be_sarnet_open(struct plexon_queue *q)
{
	const void *bytes;
	size_t size;

	if (!(q->flags & PLEXON_QF_SARNET)) {
		errno = EOPNOTSUPP;
		return -1;
	}
	bytes = sarnet__elf_bytes(&size);
	return sarnet_queue_open_object(q, bytes, size, "sarnet");
}

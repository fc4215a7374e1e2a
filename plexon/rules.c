/* Rule sets: building them field by field and evaluating them against events. */
#include "plexon_impl.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#define PATTERN_CODES \
	(PLEXON_RF_EXE | PLEXON_RF_FILEPATH | PLEXON_RF_POD_NAME | PLEXON_RF_CONTAINER_IMAGE)
#define NUMBER_CODES                                                                  \
	(PLEXON_RF_PID | PLEXON_RF_PPID | PLEXON_RF_UID | PLEXON_RF_GID | PLEXON_RF_SID | \
	 PLEXON_RF_EVENT_SCOPE)

void plexon_ruleset_init(struct plexon_ruleset *rs)
{
	rs->rules = NULL;
	rs->n_rules = 0;
}

static int is_pattern_code(uint64_t code)
{
	return code != 0 && (code & (code - 1)) == 0 && (code & PATTERN_CODES) != 0;
}

void plexon_ruleset_free(struct plexon_ruleset *rs)
{
	for (uint64_t i = 0; i < rs->n_rules; i++) {
		struct plexon_rule *r = &rs->rules[i];

		for (uint64_t f = 0; f < r->n_fields; f++)
			if (is_pattern_code(r->fields[f].code))
				free(r->fields[f].u.pattern.prefix);
		free(r->fields);
	}
	free(rs->rules);
	plexon_ruleset_init(rs);
}

struct plexon_rule *plexon_ruleset_add_rule(struct plexon_ruleset *rs, uint32_t action,
					    uint64_t poison_tag)
{
	struct plexon_rule *grown, *r;

	if (action < PLEXON_RA_DROP || action > PLEXON_RA_POISON) {
		errno = EINVAL;
		return NULL;
	}
	if (rs->n_rules >= PLEXON_RULESET_MAX_RULES) {
		errno = E2BIG;
		return NULL;
	}
	grown = plexon_reallocarray(rs->rules, rs->n_rules + 1, sizeof(*grown));
	if (grown == NULL)
		return NULL;
	rs->rules = grown;
	r = &grown[rs->n_rules];
	memset(r, 0, sizeof(*r));
	r->action = action;
	r->poison_tag = action == PLEXON_RA_POISON ? poison_tag : 0;
	r->number = (uint32_t)rs->n_rules;
	rs->n_rules++;
	return r;
}

static int pattern_set(struct plexon_rule_pattern *p, const char *text)
{
	size_t len = strnlen(text, PLEXON_RULE_PATTERN_MAX + 1);
	char *star, *copy;

	if (len == 0 || len > PLEXON_RULE_PATTERN_MAX) {
		errno = EINVAL;
		return -1;
	}
	star = strchr(text, '*');
	if (star != NULL && strchr(star + 1, '*') != NULL) {
		errno = EINVAL;
		return -1;
	}
	copy = strdup(text);
	if (copy == NULL)
		return -1;
	p->prefix = copy;
	if (star == NULL) {
		p->prefix_len = len + 1;
		p->suffix = copy + len;
		p->suffix_len = 0;
		return 0;
	}
	p->prefix_len = (size_t)(star - text);
	copy[p->prefix_len] = '\0';
	p->suffix = copy + p->prefix_len + 1;
	p->suffix_len = *p->suffix != '\0' ? strlen(p->suffix) + 1 : 0;
	return 0;
}

int plexon_rule_add_field(struct plexon_rule *rule, uint64_t code, const void *value)
{
	struct plexon_rule_field field, *grown;

	memset(&field, 0, sizeof(field));
	field.code = code;
	errno = EINVAL;
	if (code == 0 || (code & (code - 1)) != 0 || code > PLEXON_RF_CONTAINER_IMAGE)
		return -1;
	if (code != PLEXON_RF_FILE_EXEC_CHANGE && value == NULL)
		return -1;
	if (rule->n_fields >= PLEXON_RULE_MAX_FIELDS) {
		errno = E2BIG;
		return -1;
	}
	if (code & NUMBER_CODES) {
		memcpy(&field.u.num, value, sizeof(field.u.num));
		if ((code == PLEXON_RF_PID || code == PLEXON_RF_PPID) && field.u.num == 0)
			return -1;
		if (code == PLEXON_RF_EVENT_SCOPE && field.u.num != 1)
			return -1;
	} else if (code == PLEXON_RF_POISON) {
		memcpy(&field.u.tag, value, sizeof(field.u.tag));
		if (field.u.tag == 0)
			return -1;
	} else if (code == PLEXON_RF_COMM) {
		memcpy(field.u.name, value, sizeof(field.u.name));
		if (field.u.name[0] == '\0')
			return -1;
	} else if (code & PATTERN_CODES) {
		if (pattern_set(&field.u.pattern, value) != 0)
			return -1;
	}
	grown = plexon_reallocarray(rule->fields, rule->n_fields + 1, sizeof(*grown));
	if (grown == NULL) {
		if (code & PATTERN_CODES)
			free(field.u.pattern.prefix);
		errno = ENOMEM;
		return -1;
	}
	grown[rule->n_fields++] = field;
	rule->fields = grown;
	return 0;
}

int plexon_rule_pattern_match(const struct plexon_rule_pattern *p, const char *text)
{
	size_t n = strlen(text) + 1;

	if (n < p->prefix_len + p->suffix_len)
		return 0;
	if (memcmp(text, p->prefix, p->prefix_len) != 0)
		return 0;
	return memcmp(text + n - p->suffix_len, p->suffix, p->suffix_len) == 0;
}

static int pattern_match_opt(const struct plexon_rule_pattern *p, const char *text)
{
	return text != NULL && plexon_rule_pattern_match(p, text);
}

static int proc_field(const struct plexon_process *p, uint64_t code, uint32_t *out)
{
	if (p == NULL || !(p->flags & PLEXON_PROCESS_PROC))
		return 0;
	switch (code) {
	case PLEXON_RF_PPID:
		*out = p->ppid;
		break;
	case PLEXON_RF_UID:
		*out = p->uid;
		break;
	case PLEXON_RF_GID:
		*out = p->gid;
		break;
	default:
		*out = p->sid;
		break;
	}
	return 1;
}

static int field_matches(const struct plexon_rule_field *f, struct plexon_event *ev)
{
	struct plexon_process *p = ev->process;
	const struct plexon_file *file = ev->file;
	uint32_t v;

	switch (f->code) {
	case PLEXON_RF_PID:
		return p != NULL && p->pid == f->u.num;
	case PLEXON_RF_PPID:
	case PLEXON_RF_UID:
	case PLEXON_RF_GID:
	case PLEXON_RF_SID:
		return proc_field(p, f->code, &v) && v == f->u.num;
	case PLEXON_RF_COMM:
		return p != NULL && strncmp(p->comm, f->u.name, sizeof(p->comm)) == 0;
	case PLEXON_RF_EXE:
		return p != NULL && pattern_match_opt(&f->u.pattern, p->exe);
	case PLEXON_RF_FILEPATH:
		return file != NULL && pattern_match_opt(&f->u.pattern, file->path);
	case PLEXON_RF_POISON:
		return p != NULL && p->poison_tag == f->u.tag;
	case PLEXON_RF_FILE_EXEC_CHANGE:
		return file != NULL &&
		       ((file->op_mask & PLEXON_FILE_CREATE) ||
			(file->change_mask & PLEXON_FILE_CHANGE_PERMISSIONS)) &&
		       (file->mode & 0111) != 0;
	case PLEXON_RF_EVENT_SCOPE:
		return p != NULL && process_container_id(p) != NULL;
	case PLEXON_RF_POD_NAME:
		return p != NULL && p->container != NULL && p->container->pod != NULL &&
		       pattern_match_opt(&f->u.pattern, p->container->pod->name);
	case PLEXON_RF_CONTAINER_IMAGE:
		return p != NULL && p->container != NULL &&
		       pattern_match_opt(&f->u.pattern, p->container->image);
	default:
		return 0;
	}
}

struct plexon_rule *plexon_ruleset_eval(struct plexon_ruleset *rs, struct plexon_event *ev)
{
	for (uint64_t i = 0; i < rs->n_rules; i++) {
		struct plexon_rule *r = &rs->rules[i];
		uint64_t f;

		r->evals++;
		for (f = 0; f < r->n_fields; f++)
			if (!field_matches(&r->fields[f], ev))
				break;
		if (f < r->n_fields)
			continue;
		r->hits++;
		if (r->action != PLEXON_RA_POISON)
			return r;
		if (ev->process != NULL)
			ev->process->poison_tag = r->poison_tag;
	}
	return NULL;
}

void ruleset_prime(struct plexon_ruleset *rs, struct plexon_queue *q)
{
	struct plexon_process_iter it;
	struct plexon_process *p;

	plexon_process_iter_init(&it, q);
	while ((p = plexon_process_iter_next(&it)) != NULL) {
		struct plexon_event ev;

		memset(&ev, 0, sizeof(ev));
		ev.process = p;
		plexon_ruleset_eval(rs, &ev);
	}
	for (uint64_t i = 0; i < rs->n_rules; i++) {
		if (rs->rules[i].action != PLEXON_RA_POISON) {
			rs->rules[i].evals = 0;
			rs->rules[i].hits = 0;
		}
	}
}

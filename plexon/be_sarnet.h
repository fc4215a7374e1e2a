/* Inside of the sarnet back end, for its tests and benchmarks. */
#ifndef PLEXON_BE_SARNET_H
#define PLEXON_BE_SARNET_H

#include "plexon_impl.h"
#include "sarnet_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The path keys of one rule: a prefix and a suffix entry per pattern field. */
struct sarnet_path_entry {
	struct path_lpm_key key;
	uint32_t value;
};

#define SARNET_RULE_KEYS 8

struct sarnet_rule_keys {
	struct sarnet_path_entry entries[SARNET_RULE_KEYS];
	size_t n;
};

/* Rule R as the kernel's rule entry and its path keys; 0, or -1 with errno (EOPNOTSUPP for a
 * field this back end cannot evaluate, E2BIG for a pattern part of 250 bytes or more). */
int sarnet_rule_from_plexon(const struct plexon_rule *r, struct sarnet_rule *out,
			    struct sarnet_rule_keys *keys);
/* Prints one record of the output ring as the back end does on standard output. */
void sarnet_record_print(FILE *stream, const void *data, size_t size);
/* Opens the back end on the BPF object in BYTES, named NAME. */
int sarnet_queue_open_object(struct plexon_queue *q, const void *bytes, size_t size,
			     const char *name);
int sarnet_queue_update_stats(struct plexon_queue *q);
void sarnet_queue_close(struct plexon_queue *q);

#ifdef __cplusplus
}
#endif

#endif

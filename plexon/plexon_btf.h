/* Kernel structure offsets and function shapes read from BTF. */
#ifndef PLEXON_BTF_H
#define PLEXON_BTF_H

#include "plexon_impl.h"

#ifdef __cplusplus
extern "C" {
#endif

struct btf;

#define PLEXON_BTF_ENTRIES 51

/* The dotted-name table: byte offsets of members, values of enumerators, -1 where unresolved. */
struct plexon_btf {
	char *name;
	struct {
		const char *dotname;
		long value;
	} entries[PLEXON_BTF_ENTRIES];
};

struct plexon_btf *plexon_btf_open2(const char *path, const char *name);
struct plexon_btf *plexon_btf_open(void);
/* Resolves the table from BTF already loaded. */
struct plexon_btf *plexon_btf_from(const struct btf *btf, const char *name);
long plexon_btf_lookup(const struct plexon_btf *t, const char *dotname);
void plexon_btf_free(struct plexon_btf *t);

long btf_root_offset(const struct btf *btf, const char *name, int try_alternatives);
int btf_number_of_params(const struct btf *btf, const char *func);
int btf_index_of_param(const struct btf *btf, const char *func, const char *param);
int btf_number_of_params_of_ptr(const struct btf *btf, const char *type, const char *member);

#ifdef __cplusplus
}
#endif

#endif

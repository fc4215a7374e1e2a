/* Paths of dentries and kernfs nodes, walked leaf first into per-CPU scratch and written root
 * first. Shared by every object that reports paths. */
#ifndef PLEXON_BPF_PATH_H
#define PLEXON_BPF_PATH_H

#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "ebpf_event_proto.h"

struct dentry_scratch {
	struct dentry *de[EBPF_PATH_COMPONENTS];
};

struct kernfs_scratch {
	struct kernfs_node *kn[EBPF_PATH_COMPONENTS];
};

struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__type(key, __u32);
	__type(value, struct dentry_scratch);
	__uint(max_entries, 1);
} path_resolver_dentry_scratch_map SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__type(key, __u32);
	__type(value, struct kernfs_scratch);
	__uint(max_entries, 1);
} path_resolver_kernfs_node_scratch_map SEC(".maps");



/* Walks leave one scratch slot per step, indexed by bpf_loop's own counter so that the verifier
 * checks a step once; a null slot is a mount crossing. */
struct path_walk {
	struct dentry *de;
	struct vfsmount *vmnt;
	struct mount *mnt;
	struct dentry *root_de;
	struct vfsmount *root_mnt;
	__u32 steps;
	int reached;
};

static long path_walk_step(__u64 i, void *arg)
{
	struct path_walk *w = arg;
	struct dentry *de = w->de, *parent;
	struct vfsmount *vmnt = w->vmnt;
	struct mount *mnt = w->mnt;
	struct dentry_scratch *scratch;
	__u32 zero = 0;

	if (de == w->root_de && vmnt == w->root_mnt) {
		w->reached = 1;
		return 1;
	}
	scratch = bpf_map_lookup_elem(&path_resolver_dentry_scratch_map, &zero);
	if (scratch == NULL)
		return 1;
	if (de == BPF_CORE_READ(vmnt, mnt_root)) {
		struct mount *up = BPF_CORE_READ(mnt, mnt_parent);

		if (up == mnt) {
			w->reached = 1;
			return 1;
		}
		scratch->de[i & (EBPF_PATH_COMPONENTS - 1)] = NULL;
		w->de = BPF_CORE_READ(mnt, mnt_mountpoint);
		w->mnt = up;
		w->vmnt = __builtin_preserve_access_index(&up->mnt);
		w->steps = i + 1;
		return 0;
	}
	parent = BPF_CORE_READ(de, d_parent);
	if (parent == de) {
		w->reached = 1;
		return 1;
	}
	scratch->de[i & (EBPF_PATH_COMPONENTS - 1)] = de;
	w->de = parent;
	w->steps = i + 1;
	return 0;
}

/* Writes the names a walk left, root first, each after a '/'; empty names are skipped. */
struct name_write {
	char *buf;
	__u32 off;
	__u32 steps;
	int kernfs;
};

static long name_write_step(__u64 i, void *arg)
{
	struct name_write *w = arg;
	char *buf = w->buf;
	__u32 off = w->off, zero = 0, idx;
	const char *name;
	long r;

	if (i >= w->steps || off >= EBPF_PATH_MAX - 1)
		return 1;
	idx = (w->steps - 1 - (__u32)i) & (EBPF_PATH_COMPONENTS - 1);
	if (w->kernfs) {
		struct kernfs_scratch *s =
			bpf_map_lookup_elem(&path_resolver_kernfs_node_scratch_map, &zero);
		struct kernfs_node *kn;

		if (s == NULL)
			return 1;
		kn = s->kn[idx];
		name = BPF_CORE_READ(kn, name);
	} else {
		struct dentry_scratch *s = bpf_map_lookup_elem(&path_resolver_dentry_scratch_map, &zero);
		struct dentry *d;

		if (s == NULL)
			return 1;
		d = s->de[idx];
		if (d == NULL)
			return 0;
		name = (const char *)BPF_CORE_READ(d, d_name.name);
	}
	r = bpf_probe_read_kernel_str(&buf[(off + 1) & (EBPF_PATH_MAX - 1)], 256, name);
	if (r > 1) {
		buf[off & (EBPF_PATH_MAX - 1)] = '/';
		w->off = off + r;
	}
	return 0;
}

/* Ends the text at OFF (at most PATH_MAX - 1); an empty one becomes "/". Returns the size with
 * the NUL. */
static __always_inline __u32 path_finish(char *buf, __u32 off)
{
	if (off >= EBPF_PATH_MAX)
		off = EBPF_PATH_MAX - 1;
	if (off == 0) {
		buf[0] = '/';
		off = 1;
	}
	buf[off & (EBPF_PATH_MAX - 1)] = 0;
	return off + 1;
}

/* Writes the path of DE on MNT into BUF (8 KiB of room), root first; returns its size with the
 * NUL. Stops at the task's root; a walk longer than the scratch marks the path with ".". */
static __always_inline __u32 resolve_path(char *buf, struct dentry *de, struct vfsmount *vmnt,
					  const struct task_struct *task)
{
	struct path_walk w = {
		.de = de,
		.vmnt = vmnt,
		.mnt = container_of(vmnt, struct mount, mnt),
		.root_de = BPF_CORE_READ(task, fs, root.dentry),
		.root_mnt = BPF_CORE_READ(task, fs, root.mnt),
	};
	struct name_write nw = {.buf = buf};

	if (de == NULL)
		return path_finish(buf, 0);
	if (BPF_CORE_READ(de, d_parent) == de && BPF_CORE_READ(de, d_op, d_dname) != NULL) {
		long r = bpf_probe_read_kernel_str(buf, 256, BPF_CORE_READ(de, d_name.name));

		return r > 0 ? r : path_finish(buf, 0);
	}
	bpf_loop(EBPF_PATH_COMPONENTS, path_walk_step, &w, 0);
	if (!w.reached) {
		buf[0] = '.';
		nw.off = 1;
	}
	nw.steps = w.steps;
	bpf_loop(EBPF_PATH_COMPONENTS, name_write_step, &nw, 0);
	return path_finish(buf, nw.off);
}

#endif

/* File programs: creation, deletion, renames and modifications, and opens of memfd and shared
 * memory files. The fentry and kprobe sets follow one system call through the kernel functions
 * it passes; the tracepoint set resolves the paths at the call's entry and reports at its exit. */
#include "common.h"
#include "syscalls.h"

#define FS_CREATE 0x100

static __always_inline struct ebpf_events_key file_key(__u32 op)
{
	struct ebpf_events_key key = {.pid_tgid = state_key_id(), .op = op};

	return key;
}

static __always_inline __u32 mntns_of(const struct task_struct *task)
{
	return BPF_CORE_READ(task, nsproxy, mnt_ns, ns.inum);
}

static __always_inline void vl_add_empty(struct ebpf_varlen_fields_start *vl, __u32 type)
{
	struct ebpf_varlen_field *f = vl_field_start(vl, type);

	f->data[0] = 0;
	vl_field_end(vl, f, 1);
}

/* A path kept in a map (the scratch space) copied into a field. */
static __always_inline void vl_add_kept_path(struct ebpf_varlen_fields_start *vl, __u32 type,
					     const char *kept)
{
	vl_add_str_kernel(vl, type, kept, EBPF_PATH_MAX);
}

static __always_inline int starts_with_dev_shm(const char *p)
{
	return p[0] == '/' && p[1] == 'd' && p[2] == 'e' && p[3] == 'v' && p[4] == '/' &&
	       p[5] == 's' && p[6] == 'h' && p[7] == 'm' && (p[8] == '/' || p[8] == 0);
}

static __always_inline int fs_is_tmpfs(const struct file *file)
{
	char name[8] = {};

	bpf_probe_read_kernel_str(name, sizeof(name),
				  BPF_CORE_READ(file, f_inode, i_sb, s_type, name));
	return name[0] == 't' && name[1] == 'm' && name[2] == 'p' && name[3] == 'f' &&
	       name[4] == 's' && name[5] == 0;
}

static __always_inline int name_starts_memfd(const struct file *file)
{
	char b[8] = {};

	bpf_probe_read_kernel_str(b, sizeof(b), BPF_CORE_READ(file, f_path.dentry, d_name.name));
	return b[0] == 'm' && b[1] == 'e' && b[2] == 'm' && b[3] == 'f' && b[4] == 'd' && b[5] == ':';
}

/* Create, memfd-open and shmem-open records share the create layout. */
static __always_inline void prepare_and_send_file_event(const struct file *file, __u64 type)
{
	struct task_struct *task = bpf_get_current_task_btf();
	struct ebpf_file_create_event *ev = event_buffer_get(sizeof(*ev));
	struct ebpf_varlen_field *path;

	if (ev == NULL)
		return;
	event_header(ev, type);
	pid_info_fill(&ev->pids, task);
	cred_info_fill(&ev->creds, BPF_CORE_READ(task, real_cred));
	ebpf_file_info__fill(&ev->finfo, BPF_CORE_READ(file, f_inode));
	ev->mntns = mntns_of(task);
	comm_fill(ev->comm, task);
	vl_add_empty(&ev->vl_fields, EBPF_VL_FIELD_SYMLINK_TARGET_PATH);
	vl_add_cgroup(&ev->vl_fields, task);
	path = vl_field_start(&ev->vl_fields, EBPF_VL_FIELD_PATH);
	vl_field_end(&ev->vl_fields, path,
		     resolve_path(path->data, BPF_CORE_READ(file, f_path.dentry),
				  BPF_CORE_READ(file, f_path.mnt), task));
	if (type == EBPF_EVENT_FILE_SHMEM_OPEN && !starts_with_dev_shm(path->data))
		return;
	event_output(ev, sizeof(*ev) + ev->vl_fields.size);
}

/* The caller has left out the untraced processes. */
static __always_inline void do_filp_open__exit(const struct file *file)
{
	struct ebpf_events_key key = file_key(EBPF_EVENTS_STATE_FS_CREATE);
	int created = 0;

	if (file == NULL || (unsigned long)file >= (unsigned long)-4095)
		return;
	if (BPF_CORE_READ(file, f_mode) & FMODE_CREATED)
		created = 1;
	/* The create notice belongs to this open only; a kept one would turn every later open of
	 * the thread into a create. */
	if (bpf_map_lookup_elem(&norvane_ebpf_events_state, &key) != NULL) {
		created = 1;
		bpf_map_delete_elem(&norvane_ebpf_events_state, &key);
	}
	if (created)
		prepare_and_send_file_event(file, EBPF_EVENT_FILE_CREATE);
	else if (name_starts_memfd(file))
		prepare_and_send_file_event(file, EBPF_EVENT_FILE_MEMFD_OPEN);
	else if (fs_is_tmpfs(file))
		prepare_and_send_file_event(file, EBPF_EVENT_FILE_SHMEM_OPEN);
}

SEC("fexit/do_filp_open")
int BPF_PROG(fexit__do_filp_open, int dfd, struct filename *pathname, const struct open_flags *op,
	     struct file *ret)
{
	if (is_untraced())
		return 0;
	preempt_off();
	do_filp_open__exit(ret);
	preempt_on();
	return 0;
}

SEC("kretprobe/do_filp_open")
int BPF_KRETPROBE(kretprobe__do_filp_open, struct file *ret)
{
	if (is_untraced())
		return 0;
	preempt_off();
	do_filp_open__exit(ret);
	preempt_on();
	return 0;
}

static __always_inline void file_open_return(long ret)
{
	if (!is_untraced())
		do_filp_open__exit((const struct file *)ret);
}

/* Newer kernels open files through do_file_open; its return is the file as well. */
TWIN_RETURN(do_file_open, file_open_return)

static __always_inline void fsnotify_body(__u32 mask)
{
	struct ebpf_events_key key = file_key(EBPF_EVENTS_STATE_FS_CREATE);
	union ebpf_events_state st = {};

	if (is_untraced())
		return;
	if (mask & FS_CREATE)
		bpf_map_update_elem(&norvane_ebpf_events_state, &key, &st, BPF_ANY);
}

TWIN_ENTRY(fsnotify, __u32, mask, fsnotify_body(mask))

/* ---- deletes ---- */

static __always_inline void unlink_init(void)
{
	struct ebpf_events_key key;
	union ebpf_events_state st = {};

	if (is_untraced())
		return;
	key = file_key(EBPF_EVENTS_STATE_UNLINK);
	bpf_map_update_elem(&norvane_ebpf_events_state, &key, &st, BPF_ANY);
}

static __always_inline void unlink_done(void)
{
	struct ebpf_events_key key = file_key(EBPF_EVENTS_STATE_UNLINK);

	bpf_map_delete_elem(&norvane_ebpf_events_state, &key);
}

static __always_inline void rename_init(void)
{
	struct ebpf_events_key key;
	union ebpf_events_state st = {};
	__u32 zero = 0;
	void *init;

	if (is_untraced())
		return;
	key = file_key(EBPF_EVENTS_STATE_RENAME);
	init = bpf_map_lookup_elem(&norvane_ebpf_events_init_buffer, &zero);
	if (init == NULL)
		return;
	bpf_map_update_elem(&norvane_ebpf_events_scratch_space, &key, init, BPF_ANY);
	bpf_map_update_elem(&norvane_ebpf_events_state, &key, &st, BPF_ANY);
}

static __always_inline void rename_done(void)
{
	struct ebpf_events_key key = file_key(EBPF_EVENTS_STATE_RENAME);

	bpf_map_delete_elem(&norvane_ebpf_events_state, &key);
	bpf_map_delete_elem(&norvane_ebpf_events_scratch_space, &key);
}

#define SYSCALL_PAIR(fn, init, done)                                      \
	SEC("fentry/" #fn) int BPF_PROG(fentry__##fn) { init(); return 0; }   \
	SEC("fexit/" #fn) int BPF_PROG(fexit__##fn) { done(); return 0; }     \
	SEC("kprobe/" #fn) int BPF_KPROBE(kprobe__##fn) { init(); return 0; } \
	SEC("kretprobe/" #fn) int BPF_KRETPROBE(kretprobe__##fn) { done(); return 0; }

SYSCALL_PAIR(do_unlinkat, unlink_init, unlink_done)
SYSCALL_PAIR(filename_unlinkat, unlink_init, unlink_done)
SYSCALL_PAIR(do_renameat2, rename_init, rename_done)
SYSCALL_PAIR(filename_renameat2, rename_init, rename_done)

static __always_inline void mnt_want_write_body(struct vfsmount *mnt)
{
	struct ebpf_events_key key = file_key(EBPF_EVENTS_STATE_UNLINK);
	union ebpf_events_state *st = bpf_map_lookup_elem(&norvane_ebpf_events_state, &key);

	if (st == NULL) {
		key.op = EBPF_EVENTS_STATE_RENAME;
		st = bpf_map_lookup_elem(&norvane_ebpf_events_state, &key);
		if (st == NULL || st->rename.step != 0)
			return;
		st->rename.mnt = mnt;
		st->rename.step = 1;
		return;
	}
	if (st->unlink.step != 0)
		return;
	st->unlink.mnt = mnt;
	st->unlink.step = 1;
}

TWIN_ENTRY(mnt_want_write, struct vfsmount *, mnt, mnt_want_write_body(mnt))

static __always_inline void vfs_unlink_enter(struct dentry *de)
{
	struct ebpf_events_key key = file_key(EBPF_EVENTS_STATE_UNLINK);
	union ebpf_events_state *st = bpf_map_lookup_elem(&norvane_ebpf_events_state, &key);

	if (st == NULL || st->unlink.step != 1)
		return;
	bpf_probe_read_kernel(st->unlink.de, sizeof(st->unlink.de), de);
	st->unlink.step = 2;
}

static __always_inline void delete_send(struct dentry *de, struct vfsmount *mnt,
					const char *kept_path)
{
	struct task_struct *task = bpf_get_current_task_btf();
	struct ebpf_file_delete_event *ev = event_buffer_get(sizeof(*ev));

	if (ev == NULL)
		return;
	event_header(ev, EBPF_EVENT_FILE_DELETE);
	pid_info_fill(&ev->pids, task);
	cred_info_fill(&ev->creds, BPF_CORE_READ(task, real_cred));
	if (de != NULL)
		ebpf_file_info__fill(&ev->finfo, BPF_CORE_READ(de, d_inode));
	ev->mntns = mntns_of(task);
	comm_fill(ev->comm, task);
	if (kept_path != NULL)
		vl_add_kept_path(&ev->vl_fields, EBPF_VL_FIELD_PATH, kept_path);
	else
		vl_add_path(&ev->vl_fields, EBPF_VL_FIELD_PATH, de, mnt, task);
	vl_add_empty(&ev->vl_fields, EBPF_VL_FIELD_SYMLINK_TARGET_PATH);
	vl_add_cgroup(&ev->vl_fields, task);
	event_output(ev, sizeof(*ev) + ev->vl_fields.size);
}

/* The copied dentry's name and parent still point at live kernel objects while the call runs. */
static __always_inline void vfs_unlink_exit(long ret)
{
	struct ebpf_events_key key = file_key(EBPF_EVENTS_STATE_UNLINK);
	union ebpf_events_state *st = bpf_map_lookup_elem(&norvane_ebpf_events_state, &key);
	struct dentry *de;

	if (st == NULL || st->unlink.step != 2 || ret != 0)
		return;
	de = (struct dentry *)st->unlink.de;
	delete_send(de, st->unlink.mnt, NULL);
}

SEC("fentry/vfs_unlink")
int BPF_PROG(fentry__vfs_unlink)
{
	__u64 de = 0;

	bpf_get_func_arg(ctx, arg__vfs_unlink__dentry__, &de);
	vfs_unlink_enter((struct dentry *)de);
	return 0;
}

TWIN_RETURN(vfs_unlink, vfs_unlink_exit)

SEC("kprobe/vfs_unlink")
int BPF_KPROBE(kprobe__vfs_unlink, void *a0, struct inode *dir, struct dentry *de)
{
	vfs_unlink_enter(de);
	return 0;
}


/* ---- renames ---- */

static __always_inline void rename_send(struct dentry *old_de, const char *old_path,
					const char *new_path)
{
	struct task_struct *task = bpf_get_current_task_btf();
	struct ebpf_file_rename_event *ev = event_buffer_get(sizeof(*ev));

	if (ev == NULL)
		return;
	event_header(ev, EBPF_EVENT_FILE_RENAME);
	pid_info_fill(&ev->pids, task);
	cred_info_fill(&ev->creds, BPF_CORE_READ(task, real_cred));
	if (old_de != NULL)
		ebpf_file_info__fill(&ev->finfo, BPF_CORE_READ(old_de, d_inode));
	ev->mntns = mntns_of(task);
	comm_fill(ev->comm, task);
	vl_add_kept_path(&ev->vl_fields, EBPF_VL_FIELD_OLD_PATH, old_path);
	vl_add_kept_path(&ev->vl_fields, EBPF_VL_FIELD_NEW_PATH, new_path);
	vl_add_empty(&ev->vl_fields, EBPF_VL_FIELD_SYMLINK_TARGET_PATH);
	vl_add_cgroup(&ev->vl_fields, task);
	event_output(ev, sizeof(*ev) + ev->vl_fields.size);
}

static __always_inline void vfs_rename_enter(struct dentry *old_de, struct dentry *new_de)
{
	struct task_struct *task = bpf_get_current_task_btf();
	struct ebpf_events_key key = file_key(EBPF_EVENTS_STATE_RENAME);
	union ebpf_events_state *st = bpf_map_lookup_elem(&norvane_ebpf_events_state, &key);
	struct ebpf_events_scratch_space *sp;

	if (st == NULL || st->rename.step != 1)
		return;
	sp = bpf_map_lookup_elem(&norvane_ebpf_events_scratch_space, &key);
	if (sp == NULL)
		return;
	resolve_path(sp->old_path, old_de, st->rename.mnt, task);
	resolve_path(sp->new_path, new_de, st->rename.mnt, task);
	st->rename.de = old_de;
	st->rename.step = 2;
}

static __always_inline void vfs_rename_exit(long ret)
{
	struct ebpf_events_key key = file_key(EBPF_EVENTS_STATE_RENAME);
	union ebpf_events_state *st = bpf_map_lookup_elem(&norvane_ebpf_events_state, &key);
	struct ebpf_events_scratch_space *sp;

	if (st == NULL || st->rename.step != 2 || ret != 0)
		return;
	sp = bpf_map_lookup_elem(&norvane_ebpf_events_scratch_space, &key);
	if (sp == NULL)
		return;
	rename_send(st->rename.de, sp->old_path, sp->new_path);
}

struct renamedata___x {
	struct dentry *old_dentry;
	struct dentry *new_dentry;
} __attribute__((preserve_access_index));

SEC("fentry/vfs_rename")
int BPF_PROG(fentry__vfs_rename)
{
	__u64 a = 0, b = 0;

	if (exists__vfs_rename__rd__) {
		struct renamedata___x *rd;

		bpf_get_func_arg(ctx, 0, &a);
		rd = (void *)a;
		vfs_rename_enter(BPF_CORE_READ(rd, old_dentry), BPF_CORE_READ(rd, new_dentry));
		return 0;
	}
	bpf_get_func_arg(ctx, arg__vfs_rename__old_dentry__, &a);
	bpf_get_func_arg(ctx, arg__vfs_rename__new_dentry__, &b);
	vfs_rename_enter((struct dentry *)a, (struct dentry *)b);
	return 0;
}

TWIN_RETURN(vfs_rename, vfs_rename_exit)

SEC("kprobe/vfs_rename")
int BPF_KPROBE(kprobe__vfs_rename, void *a0, void *a1, void *a2, void *a3, void *a4)
{
	if (exists__vfs_rename__rd__) {
		struct renamedata___x *rd = a0;

		vfs_rename_enter(BPF_CORE_READ(rd, old_dentry), BPF_CORE_READ(rd, new_dentry));
		return 0;
	}
	vfs_rename_enter(arg__vfs_rename__old_dentry__ == 1 ? a1 : a2,
			 arg__vfs_rename__new_dentry__ == 3 ? a3 : a4);
	return 0;
}


/* ---- modifications ---- */

/* The caller has left out the untraced processes. */
static __always_inline void modify_send(const struct path *path, __u32 change)
{
	struct task_struct *task = bpf_get_current_task_btf();
	struct ebpf_file_modify_event *ev;
	struct dentry *de = BPF_CORE_READ(path, dentry);
	struct inode *ino = BPF_CORE_READ(de, d_inode);

	if (file_type_of(BPF_CORE_READ(ino, i_mode)) != EBPF_FILE_TYPE_FILE)
		return;
	ev = event_buffer_get(sizeof(*ev));
	if (ev == NULL)
		return;
	event_header(ev, EBPF_EVENT_FILE_MODIFY);
	pid_info_fill(&ev->pids, task);
	cred_info_fill(&ev->creds, BPF_CORE_READ(task, real_cred));
	ebpf_file_info__fill(&ev->finfo, ino);
	ev->change_type = change;
	ev->mntns = mntns_of(task);
	comm_fill(ev->comm, task);
	vl_add_path(&ev->vl_fields, EBPF_VL_FIELD_PATH, de, BPF_CORE_READ(path, mnt), task);
	vl_add_empty(&ev->vl_fields, EBPF_VL_FIELD_SYMLINK_TARGET_PATH);
	vl_add_cgroup(&ev->vl_fields, task);
	event_output(ev, sizeof(*ev) + ev->vl_fields.size);
}

static __always_inline void modify_file_send(const struct file *file, __u32 change)
{
	modify_send(__builtin_preserve_access_index(&file->f_path), change);
}

SEC("fexit/vfs_write")
int BPF_PROG(fexit__vfs_write, struct file *file, const char *buf, size_t count, loff_t *pos,
	     ssize_t ret)
{
	if (is_untraced() || ret <= 0)
		return 0;
	preempt_off();
	modify_file_send(file, EBPF_FILE_CHANGE_TYPE_CONTENT);
	preempt_on();
	return 0;
}

SEC("fexit/vfs_writev")
int BPF_PROG(fexit__vfs_writev, struct file *file, const void *vec, unsigned long vlen,
	     loff_t *pos, int flags, ssize_t ret)
{
	if (is_untraced() || ret <= 0)
		return 0;
	preempt_off();
	modify_file_send(file, EBPF_FILE_CHANGE_TYPE_CONTENT);
	preempt_on();
	return 0;
}

SEC("fexit/chmod_common")
int BPF_PROG(fexit__chmod_common, const struct path *path, umode_t mode, int ret)
{
	if (is_untraced() || ret != 0)
		return 0;
	preempt_off();
	modify_send(path, EBPF_FILE_CHANGE_TYPE_PERMISSIONS);
	preempt_on();
	return 0;
}

SEC("fexit/chown_common")
int BPF_PROG(fexit__chown_common, const struct path *path, uid_t user, gid_t group, int ret)
{
	if (is_untraced() || ret != 0)
		return 0;
	preempt_off();
	modify_send(path, EBPF_FILE_CHANGE_TYPE_OWNER);
	preempt_on();
	return 0;
}

SEC("fexit/do_truncate")
int BPF_PROG(fexit__do_truncate)
{
	__u64 filp = 0, ret = 0;

	if (is_untraced())
		return 0;
	bpf_get_func_arg(ctx, arg__do_truncate__filp__, &filp);
	bpf_get_func_ret(ctx, &ret);
	if ((long)ret != 0 || filp == 0)
		return 0;
	preempt_off();
	modify_file_send((struct file *)filp, EBPF_FILE_CHANGE_TYPE_CONTENT);
	preempt_on();
	return 0;
}

/* The kprobe halves keep the path for their return probes. */
static __always_inline void path_state_store(__u32 op, const struct path *path)
{
	struct ebpf_events_key key;
	union ebpf_events_state st = {};

	if (is_untraced())
		return;
	key = file_key(op);
	st.write.path = (struct path *)path;
	bpf_map_update_elem(&norvane_ebpf_events_state, &key, &st, BPF_ANY);
}

static __always_inline void path_state_send(__u32 op, int ok, __u32 change)
{
	struct ebpf_events_key key = file_key(op);
	union ebpf_events_state *st = bpf_map_lookup_elem(&norvane_ebpf_events_state, &key);
	struct path *path;

	if (st == NULL)
		return;
	path = st->write.path;
	bpf_map_delete_elem(&norvane_ebpf_events_state, &key);
	if (!ok || is_untraced())
		return;
	preempt_off();
	modify_send(path, change);
	preempt_on();
}

#define PATH_STATE_PAIR(fn, op, type, arg, path, ok, change)               \
	SEC("kprobe/" #fn)                                                  \
	int BPF_KPROBE(kprobe__##fn, type arg)                              \
	{                                                                   \
		path_state_store(op, path);                                 \
		return 0;                                                   \
	}                                                                   \
	SEC("kretprobe/" #fn)                                               \
	int BPF_KRETPROBE(kretprobe__##fn, long ret)                        \
	{                                                                   \
		path_state_send(op, ok, change);                            \
		return 0;                                                   \
	}

PATH_STATE_PAIR(vfs_write, EBPF_EVENTS_STATE_WRITE, struct file *, file,
		__builtin_preserve_access_index(&file->f_path), ret > 0,
		EBPF_FILE_CHANGE_TYPE_CONTENT)
PATH_STATE_PAIR(vfs_writev, EBPF_EVENTS_STATE_WRITEV, struct file *, file,
		__builtin_preserve_access_index(&file->f_path), ret > 0,
		EBPF_FILE_CHANGE_TYPE_CONTENT)
PATH_STATE_PAIR(chmod_common, EBPF_EVENTS_STATE_CHMOD, const struct path *, path, path,
		ret == 0, EBPF_FILE_CHANGE_TYPE_PERMISSIONS)
PATH_STATE_PAIR(chown_common, EBPF_EVENTS_STATE_CHOWN, const struct path *, path, path,
		ret == 0, EBPF_FILE_CHANGE_TYPE_OWNER)

SEC("kprobe/do_truncate")
int BPF_KPROBE(kprobe__do_truncate, void *a0, void *a1, void *a2, void *a3, struct file *filp)
{
	if (filp != NULL)
		path_state_store(EBPF_EVENTS_STATE_TRUNCATE,
				 __builtin_preserve_access_index(&filp->f_path));
	return 0;
}

SEC("kretprobe/do_truncate")
int BPF_KRETPROBE(kretprobe__do_truncate, long ret)
{
	path_state_send(EBPF_EVENTS_STATE_TRUNCATE, ret == 0, EBPF_FILE_CHANGE_TYPE_CONTENT);
	return 0;
}

/* ---- the tracepoint set ---- */

/* Writes the path that DFD and the caller's UPATH name into BUF (8 KiB), as the call will see
 * it: absolute paths as given, relative ones behind the directory's resolved path. */
static __always_inline __u32 resolve_user_path(char *buf, long dfd, const char *upath,
					       const struct task_struct *task)
{
	__u32 off = 0;
	char first = 0;
	long n;

	if (bpf_probe_read_user(&first, 1, upath) != 0)
		return 0;
	if (first != '/') {
		struct dentry *de;
		struct vfsmount *mnt;

		if ((int)dfd == AT_FDCWD) {
			de = BPF_CORE_READ(task, fs, pwd.dentry);
			mnt = BPF_CORE_READ(task, fs, pwd.mnt);
		} else {
			struct file *f = fd_file(task, (int)dfd);

			if (f == NULL)
				return 0;
			de = BPF_CORE_READ(f, f_path.dentry);
			mnt = BPF_CORE_READ(f, f_path.mnt);
		}
		off = resolve_path(buf, de, mnt, task) - 1;
		if (off > 1 || buf[0] != '/') {
			buf[off & (EBPF_PATH_MAX - 1)] = '/';
			off++;
		}
	}
	n = bpf_probe_read_user_str(&buf[off & (EBPF_PATH_MAX - 1)], EBPF_PATH_MAX, upath);
	if (n <= 0)
		return 0;
	return off + n;
}

static __always_inline void syscall_paths_keep(__u32 op, long dfd1, const char *p1, long dfd2,
					       const char *p2)
{
	struct task_struct *task;
	struct ebpf_events_key key;
	struct ebpf_events_scratch_space *sp;
	__u32 zero = 0;
	void *init;

	if (is_untraced())
		return;
	task = bpf_get_current_task_btf();
	key = file_key(op);
	init = bpf_map_lookup_elem(&norvane_ebpf_events_init_buffer, &zero);
	if (init == NULL)
		return;
	bpf_map_update_elem(&norvane_ebpf_events_scratch_space, &key, init, BPF_ANY);
	sp = bpf_map_lookup_elem(&norvane_ebpf_events_scratch_space, &key);
	if (sp == NULL)
		return;
	if (resolve_user_path(sp->old_path, dfd1, p1, task) == 0 ||
	    (p2 != NULL && resolve_user_path(sp->new_path, dfd2, p2, task) == 0))
		bpf_map_delete_elem(&norvane_ebpf_events_scratch_space, &key);
}

SYSCALL_HOOK(sys_enter, file, nr)
{
	switch (nr) {
	case NR_unlink:
		syscall_paths_keep(EBPF_EVENTS_STATE_UNLINK, AT_FDCWD,
				   (const char *)SYSCALL_ARG1(regs), 0, NULL);
		break;
	case NR_unlinkat:
		if (SYSCALL_ARG3(regs) & AT_REMOVEDIR)
			break;
		syscall_paths_keep(EBPF_EVENTS_STATE_UNLINK, SYSCALL_ARG1(regs),
				   (const char *)SYSCALL_ARG2(regs), 0, NULL);
		break;
	case NR_rename:
		syscall_paths_keep(EBPF_EVENTS_STATE_RENAME, AT_FDCWD,
				   (const char *)SYSCALL_ARG1(regs), AT_FDCWD,
				   (const char *)SYSCALL_ARG2(regs));
		break;
	case NR_renameat:
	case NR_renameat2:
		syscall_paths_keep(EBPF_EVENTS_STATE_RENAME, SYSCALL_ARG1(regs),
				   (const char *)SYSCALL_ARG2(regs), SYSCALL_ARG3(regs),
				   (const char *)SYSCALL_ARG4(regs));
		break;
	default:
		break;
	}
	return 0;
}

static __always_inline void syscall_paths_send(__u32 op, long ret)
{
	struct ebpf_events_key key = file_key(op);
	struct ebpf_events_scratch_space *sp =
		bpf_map_lookup_elem(&norvane_ebpf_events_scratch_space, &key);

	if (sp == NULL)
		return;
	if (ret == 0) {
		preempt_off();
		if (op == EBPF_EVENTS_STATE_UNLINK)
			delete_send(NULL, NULL, sp->old_path);
		else
			rename_send(NULL, sp->old_path, sp->new_path);
		preempt_on();
	}
	bpf_map_delete_elem(&norvane_ebpf_events_scratch_space, &key);
}

SYSCALL_HOOK(sys_exit, file, ret)
{
	struct task_struct *task;
	struct file *file;

	/* Every system call of the host passes here: the map lookup waits for the calls that
	 * report. */
	if (is_consumer())
		return 0;
	switch (SYSCALL_NR(regs)) {
	case NR_open:
	case NR_creat:
	case NR_openat:
	case NR_openat2:
		if (ret < 0 || is_untraced())
			break;
		task = bpf_get_current_task_btf();
		file = fd_file(task, ret);
		preempt_off();
		do_filp_open__exit(file);
		preempt_on();
		break;
	case NR_unlink:
	case NR_unlinkat:
		syscall_paths_send(EBPF_EVENTS_STATE_UNLINK, ret);
		break;
	case NR_rename:
	case NR_renameat:
	case NR_renameat2:
		syscall_paths_send(EBPF_EVENTS_STATE_RENAME, ret);
		break;
	case NR_write:
	case NR_writev:
		if (ret <= 0 || is_untraced())
			break;
		task = bpf_get_current_task_btf();
		file = fd_file(task, SYSCALL_ARG1(regs));
		if (file == NULL)
			break;
		preempt_off();
		modify_file_send(file, EBPF_FILE_CHANGE_TYPE_CONTENT);
		preempt_on();
		break;
	case NR_fchmod:
	case NR_fchown:
	case NR_ftruncate:
		if (ret != 0 || is_untraced())
			break;
		task = bpf_get_current_task_btf();
		file = fd_file(task, SYSCALL_ARG1(regs));
		if (file == NULL)
			break;
		preempt_off();
		modify_file_send(file, SYSCALL_NR(regs) == NR_fchmod ? EBPF_FILE_CHANGE_TYPE_PERMISSIONS
				 : SYSCALL_NR(regs) == NR_fchown ? EBPF_FILE_CHANGE_TYPE_OWNER
							  : EBPF_FILE_CHANGE_TYPE_CONTENT);
		preempt_on();
		break;
	default:
		break;
	}
	return 0;
}

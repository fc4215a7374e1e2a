/* Debug dumps: one event as indented text, the raw-event trees and the process tree as Graphviz
 * graphs. Every write is checked; the first failure ends the dump with -1. */
#define _GNU_SOURCE
#include "plexon_impl.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>

#define OUT(...)                             \
	do {                                 \
		if (out(__VA_ARGS__) != 0)   \
			return -1;           \
	} while (0)

static int out(FILE *f, const char *fmt, ...) PLEXON_PRINTF(2, 3);

static int out(FILE *f, const char *fmt, ...)
{
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vfprintf(f, fmt, ap);
	va_end(ap);
	return n < 0 ? -1 : 0;
}

static int finish(FILE *f)
{
	return fflush(f) == 0 && !ferror(f) ? 0 : -1;
}

static const char *const kind_words[16] = {
	"FORK",	  "EXEC",   "EXIT",	   "ID_CHANGE", "SETPROCTITLE", "SOCK_CONN_ESTABLISHED",
	"SOCK_CONN_CLOSED", "PACKET", "BYPASS", "FILE", "PTRACE", "MODULE_LOAD",
	"SHM",	  "TTY",    "GETPID",	   "MPROTECT",
};

static void kinds_text(uint64_t events, char *buf, size_t size)
{
	buf[0] = '\0';
	for (unsigned bit = 0; bit < 64; bit++) {
		const char *word = bit < 16 ? kind_words[bit] : "?";
		size_t used = strlen(buf), need = strlen(word) + (used > 0 ? 1 : 0);

		if (!(events & (1ull << bit)))
			continue;
		if (used + need >= size)
			continue;
		if (used > 0)
			plexon_strlcat(buf, "+", size);
		plexon_strlcat(buf, word, size);
	}
}

static const char *or_unknown(const char *s)
{
	return s != NULL ? s : "<unknown>";
}

static const char *addr_text(const struct plexon_sockaddr *a, char *buf, size_t size)
{
	int af = a->af == AF_INET6 ? AF_INET6 : a->af == AF_INET ? AF_INET : -1;

	if (af == -1 || inet_ntop(af, a->addr, buf, (socklen_t)size) == NULL)
		return "bad address";
	return buf;
}

static void prot_letters(uint64_t prot, char buf[4])
{
	char *p = buf;

	if (prot & 1)
		*p++ = 'R';
	if (prot & 2)
		*p++ = 'W';
	if (prot & 4)
		*p++ = 'X';
	*p = '\0';
}

static int dump_socket(const struct plexon_event *ev, FILE *f)
{
	const struct plexon_socket *s = ev->socket;
	char local[INET6_ADDRSTRLEN], remote[INET6_ADDRSTRLEN];

	if (s == NULL)
		return -1;
	OUT(f, "  %.4s\tlocal=%s:%d remote=%s:%d received=%llu sent=%llu\n", "SOCK",
	    addr_text(&s->local, local, sizeof(local)), ntohs(s->local.port),
	    addr_text(&s->remote, remote, sizeof(remote)), ntohs(s->remote.port),
	    (unsigned long long)s->bytes_received, (unsigned long long)s->bytes_sent);
	return 0;
}

static int dump_file(const struct plexon_event *ev, FILE *f)
{
	static const char *const ops[4] = {"CREATE", "MODIFY", "REMOVE", "MOVE"};
	const struct plexon_file *file = ev->file;
	int first = 1;

	if (file == NULL)
		return -1;
	OUT(f, "  %.4s\top=", "FILE");
	for (unsigned bit = 0; bit < 32; bit++) {
		if (!(file->op_mask & (1u << bit)))
			continue;
		OUT(f, "%s%s", first ? "" : "|", bit < 4 ? ops[bit] : "INVALID");
		first = 0;
	}
	OUT(f, "\n");
	if (file->path != NULL)
		OUT(f, "  %.4s\tpath=%s\n", "FILE", file->path);
	if (file->old_path != NULL)
		OUT(f, "  %.4s\told_path=%s\n", "FILE", file->old_path);
	if (file->sym_target != NULL)
		OUT(f, "  %.4s\tsym_target=%s\n", "FILE", file->sym_target);
	OUT(f, "  %.4s\tmode=0%o uid=%d gid=%d size=%llu inode=%llu\n", "FILE", file->mode,
	    (int)file->uid, (int)file->gid, (unsigned long long)file->size,
	    (unsigned long long)file->inode);
	OUT(f, "  %.4s\tatime=%llu mtime=%llu ctime=%llu\n", "FILE",
	    (unsigned long long)file->atime, (unsigned long long)file->mtime,
	    (unsigned long long)file->ctime);
	return 0;
}

static int dump_module(const struct plexon_event *ev, FILE *f)
{
	static const char taint_letters[] = "PFSRMBUDAWCIOELKXTN";
	const struct plexon_module *m = ev->module;
	char letters[sizeof(taint_letters)];
	size_t n = 0;

	if (m == NULL)
		return -1;
	for (size_t bit = 0; bit < sizeof(taint_letters) - 1; bit++)
		if (m->taints & (1ull << bit))
			letters[n++] = taint_letters[bit];
	letters[n] = '\0';
	OUT(f, "  %.4s\tname=%s version=%s srcversion=%s taints=0x%llx (%s)\n", "MODULE",
	    or_unknown(m->name), or_unknown(m->version), or_unknown(m->srcversion),
	    (unsigned long long)m->taints, letters);
	return 0;
}

static int dump_mprotect(const struct plexon_event *ev, FILE *f)
{
	char prev[4], req[4], eff[4];

	prot_letters(ev->mprotect_prev_prot, prev);
	prot_letters(ev->mprotect_req_prot, req);
	prot_letters(ev->mprotect_eff_prot, eff);
	OUT(f,
	    "  %.4s\tattempt vma=[0x%llx,0x%llx) prev=0x%llx (%s) req=0x%llx (%s) "
	    "effective=0x%llx (%s) file_backed=%u inode=%llu dev=%u:%u\n",
	    "MPRO", (unsigned long long)ev->mprotect_vm_start,
	    (unsigned long long)ev->mprotect_vm_end, (unsigned long long)ev->mprotect_prev_prot,
	    prev, (unsigned long long)ev->mprotect_req_prot, req,
	    (unsigned long long)ev->mprotect_eff_prot, eff, ev->mprotect_file_backed,
	    (unsigned long long)ev->mprotect_inode, ev->mprotect_dev_major,
	    ev->mprotect_dev_minor);
	if (ev->mprotect_path != NULL)
		OUT(f, "  %.4s\tpath=%s\n", "MPRO", ev->mprotect_path);
	return 0;
}

static int dump_cmdline(const struct plexon_process *p, FILE *f)
{
	struct plexon_cmdline_iter it;
	const char *arg;
	int first = 1;

	OUT(f, "  %.4s\tcmdline=[ ", "CMDLINE");
	plexon_cmdline_iter_init(&it, p->cmdline, p->cmdline_len);
	while ((arg = plexon_cmdline_iter_next(&it)) != NULL) {
		OUT(f, "%s%s", first ? "" : ", ", arg);
		first = 0;
	}
	OUT(f, " ]\n");
	return 0;
}

static int dump_process(const struct plexon_process *p, FILE *f)
{
	if (p->comm[0] != '\0')
		OUT(f, "  %.4s\tcomm=%.16s\n", "COMM", p->comm);
	if (p->cmdline != NULL && dump_cmdline(p, f) != 0)
		return -1;
	if (p->flags & PLEXON_PROCESS_PROC) {
		OUT(f, "  %.4s\tppid=%d\n", "PROC", (int)p->ppid);
		OUT(f, "  %.4s\tuid=%d gid=%d suid=%d sgid=%d euid=%d egid=%d pgid=%d sid=%d\n",
		    "PROC", (int)p->uid, (int)p->gid, (int)p->suid, (int)p->sgid, (int)p->euid,
		    (int)p->egid, (int)p->pgid, (int)p->sid);
		OUT(f, "  %.4s\tcap_inheritable=0x%llx cap_permitted=0x%llx cap_effective=0x%llx\n",
		    "PROC", (unsigned long long)p->cap_inheritable,
		    (unsigned long long)p->cap_permitted, (unsigned long long)p->cap_effective);
		OUT(f, "  %.4s\tcap_bset=0x%llx cap_ambient=0x%llx\n", "PROC",
		    (unsigned long long)p->cap_bset, (unsigned long long)p->cap_ambient);
		OUT(f, "  %.4s\ttime_boot=%llu tty_major=%d tty_minor=%d\n", "PROC",
		    (unsigned long long)p->time_boot, (int)p->tty_major, (int)p->tty_minor);
		OUT(f, "  %.4s\tuts_inonum=%u ipc_inonum=%u\n", "PROC", p->uts_inonum,
		    p->ipc_inonum);
		OUT(f, "  %.4s\tmnt_inonum=%u net_inonum=%u\n", "PROC", p->mnt_inonum,
		    p->net_inonum);
		OUT(f, "  %.4s\tentity_id=%.17s, entry_leader_type=%s entry_leader=%d\n", "PROC",
		    p->entity_id, plexon_entry_leader_name(p->entry_leader_type),
		    (int)p->entry_leader);
	}
	if (p->cwd != NULL)
		OUT(f, "  %.4s\tcwd=%s\n", "CWD", p->cwd);
	if (p->exe != NULL)
		OUT(f, "  %.4s\texe=%s\n", "EXE", p->exe);
	if (p->env != NULL)
		OUT(f, "  %.4s\tenv_len=%zd\n", "ENV", (ssize_t)p->env_len);
	if (p->cgroup != NULL)
		OUT(f, "  %.4s\tcgroup=%s\n", "CGRP", p->cgroup);
	if (p->flags & PLEXON_PROCESS_EXIT)
		OUT(f, "  %.4s\texit_code=%d exit_time=%llu\n", "EXIT", p->exit_code,
		    (unsigned long long)p->exit_time);
	return 0;
}

static int dump_container(const struct plexon_container *c, FILE *f)
{
	const struct plexon_pod *pod = c->pod;

	if (pod != NULL) {
		int first = 1;

		OUT(f, "  %.4s\tname=%s namespace=%s\n", "POD", or_unknown(pod->name),
		    or_unknown(pod->pod_namespace));
		OUT(f, "  %.4s\tuid=%s phase=%s\n", "POD", or_unknown(pod->uid),
		    or_unknown(pod->phase));
		OUT(f, "  %.4s\tlabels=[ ", "POD");
		for (struct plexon_tree_link *l = tree_min(&pod->labels); l != NULL;
		     l = tree_next(l)) {
			const struct plexon_pod_label *label =
				PLEXON_CONTAINER_OF(l, struct plexon_pod_label, link);

			OUT(f, "%s%s=%s", first ? "" : ", ", or_unknown(label->key),
			    or_unknown(label->value));
			first = 0;
		}
		OUT(f, " ]\n");
	}
	OUT(f, "  %.4s\tname=%s image=%s\n", "CONT", or_unknown(c->name), or_unknown(c->image));
	OUT(f, "  %.4s\tcontainer_id=%s\n", "CONT", or_unknown(c->container_id));
	return 0;
}

int plexon_event_dump(const struct plexon_event *ev, FILE *f)
{
	const struct plexon_process *p = ev->process;
	char kinds[1024];

	if (ev->events == PLEXON_EVENT_BYPASS) {
		OUT(f, "*");
		return finish(f);
	}
	OUT(f, "->%d", p != NULL ? (int)p->pid : 0);
	if (ev->events != 0) {
		kinds_text(ev->events, kinds, sizeof(kinds));
		OUT(f, " (%s)", kinds);
	}
	OUT(f, "\n");
	if ((ev->events & (PLEXON_EVENT_SOCK_CONN_ESTABLISHED | PLEXON_EVENT_SOCK_CONN_CLOSED)) &&
	    dump_socket(ev, f) != 0)
		return -1;
	if (ev->events & PLEXON_EVENT_PACKET) {
		if (ev->packet == NULL)
			return -1;
		OUT(f, "  %.4s\torigin=%s, len=%zd/%zd\n", "PKT",
		    ev->packet->origin == 1 ? "dns" : "?", (ssize_t)ev->packet->cap_len,
		    (ssize_t)ev->packet->orig_len);
		hex_dump(ev->packet->data, ev->packet->cap_len, f);
		if (ferror(f))
			return -1;
	}
	if ((ev->events & PLEXON_EVENT_FILE) && dump_file(ev, f) != 0)
		return -1;
	if (ev->events & PLEXON_EVENT_PTRACE)
		OUT(f, "  %.4s\tpid=%d request=0x%llx addr=0x%llx data=0x%llx\n", "PTRACE",
		    ev->ptrace_pid, (unsigned long long)ev->ptrace_request,
		    (unsigned long long)ev->ptrace_addr, (unsigned long long)ev->ptrace_data);
	if ((ev->events & PLEXON_EVENT_MODULE_LOAD) && dump_module(ev, f) != 0)
		return -1;
	if ((ev->events & PLEXON_EVENT_MPROTECT) && dump_mprotect(ev, f) != 0)
		return -1;
	if (p != NULL && dump_process(p, f) != 0)
		return -1;
	if (p != NULL && p->container != NULL && dump_container(p->container, f) != 0)
		return -1;
	return finish(f);
}

/* ---- raw-event graphs ---- */

static int write_raw_node_attr(const struct raw_event *r, const char *name, FILE *f)
{
	char text[4096 + 16];
	const char *color;

	switch (r->type) {
	case RAW_EXEC: {
		const char *file = r->u.exec.filename != NULL ? r->u.exec.filename : "";

		if (strlen(file) > 4095)
			pwarnx("exec filename truncated");
		snprintf(text, sizeof(text), "EXEC %.4095s", file);
		color = "lightslateblue";
		break;
	}
	case RAW_NEW_TASK:
		snprintf(text, sizeof(text), "NEW_TASK %d", (int)r->pid);
		color = "orange";
		break;
	case RAW_EXIT:
		snprintf(text, sizeof(text), "EXIT");
		color = "lightseagreen";
		break;
	case RAW_COMM:
		snprintf(text, sizeof(text), "COMM %.16s", r->u.comm.comm);
		color = "yellow";
		break;
	case RAW_EXEC_CONNECTOR:
		snprintf(text, sizeof(text), "EXEC_CONNECTOR");
		color = "lightskyblue";
		break;
	default:
		pwarnx("%d unhandled", (int)r->type);
		text[0] = '\0';
		color = "black";
		break;
	}
	OUT(f, "\"%s\" [label=\"%llu\\n%s\\npid %d\", fillcolor=%s];\n", name,
	    (unsigned long long)r->time, text, (int)r->pid, color);
	return 0;
}

static const struct raw_event *raw_of(const struct plexon_tree_link *l, int by_pid)
{
	return by_pid ? PLEXON_CONTAINER_OF(l, struct raw_event, by_pidtime)
		      : PLEXON_CONTAINER_OF(l, struct raw_event, by_time);
}

static int raw_edge(const struct raw_event *from, const struct plexon_tree_link *to, int by_pid,
		    FILE *f)
{
	const struct raw_event *r;

	if (to == NULL)
		return 0;
	r = raw_of(to, by_pid);
	if (by_pid)
		OUT(f, "\"%d %llu\" -> \"%d %llu\";\n", (int)from->pid,
		    (unsigned long long)from->time, (int)r->pid, (unsigned long long)r->time);
	else
		OUT(f, "%llu -> %llu;\n", (unsigned long long)from->time,
		    (unsigned long long)r->time);
	return 0;
}

static int dump_raw_tree(const struct plexon_tree *t, int by_pid, FILE *f)
{
	const struct plexon_tree_link *l;
	char name[64];

	OUT(f, "digraph {\n");
	OUT(f, "node [style=filled, color=black];\n");
	for (l = tree_min(t); l != NULL; l = tree_next(l)) {
		const struct raw_event *r = raw_of(l, by_pid);

		if (by_pid)
			snprintf(name, sizeof(name), "%d %llu", (int)r->pid,
				 (unsigned long long)r->time);
		else
			snprintf(name, sizeof(name), "%llu", (unsigned long long)r->time);
		if (write_raw_node_attr(r, name, f) != 0)
			return -1;
	}
	for (l = tree_min(t); l != NULL; l = tree_next(l)) {
		const struct raw_event *r = raw_of(l, by_pid);

		if (raw_edge(r, l->left, by_pid, f) != 0 || raw_edge(r, l->right, by_pid, f) != 0)
			return -1;
	}
	OUT(f, "}\n");
	return finish(f);
}

int plexon_dump_raw_events(struct plexon_queue *q, FILE *by_time, FILE *by_pidtime)
{
	if (dump_raw_tree(&q->raw_event_by_time, 0, by_time) != 0)
		return -1;
	return dump_raw_tree(&q->raw_event_by_pidtime, 1, by_pidtime);
}

/* ---- process graph ---- */

static const char *const palette[16] = {
	"aqua",		   "aquamarine3", "azure3",	  "coral",
	"darkgoldenrod1",  "darkolivegreen2", "darkorchid1", "firebrick3",
	"forestgreen",	   "lemonchiffon2", "lightslateblue", "lime",
	"orange2",	   "skyblue3",	  "violet",	  "yellow",
};

static int dump_process_node(const struct plexon_process *p, FILE *f)
{
	const char *title = p->exe != NULL ? p->exe : p->comm[0] != '\0' ? p->comm : "<unknown>";

	OUT(f, "\"%d\" [label=\"%d\\n%.4095s\\n", (int)p->pid, (int)p->pid, title);
	if (p->comm[0] != '\0')
		OUT(f, "comm %.16s\\n", p->comm);
	if (p->cwd != NULL)
		OUT(f, "cwd %s\\n", p->cwd);
	if (p->flags & PLEXON_PROCESS_PROC) {
		OUT(f, "cap_inh 0x%llx\\ncap_per 0x%llx\\ncap_eff 0x%llx\\n",
		    (unsigned long long)p->cap_inheritable, (unsigned long long)p->cap_permitted,
		    (unsigned long long)p->cap_effective);
		OUT(f, "cap_bset 0x%llx\\ncap_amb 0x%llx\\ntime_boot %llu\\n",
		    (unsigned long long)p->cap_bset, (unsigned long long)p->cap_ambient,
		    (unsigned long long)p->time_boot);
		OUT(f, "uid %d\\ngid %d\\nsuid %d\\nsgid %d\\nsid %d\\n", (int)p->uid, (int)p->gid,
		    (int)p->suid, (int)p->sgid, (int)p->sid);
		OUT(f, "tty_maj %d\\ntty_min %d\\nel_type %s\\nel_leader %d\\n", (int)p->tty_major,
		    (int)p->tty_minor, plexon_entry_leader_name(p->entry_leader_type),
		    (int)p->entry_leader);
	}
	if (p->flags & PLEXON_PROCESS_EXIT)
		OUT(f, "exit %d\\nexit_time %llu\\n", p->exit_code,
		    (unsigned long long)p->exit_time);
	OUT(f, "flags 0x%llx\\n", (unsigned long long)p->flags);
	OUT(f, "\", fillcolor=%s];\n", palette[p->ppid & 0xf]);
	return 0;
}

int plexon_dump_processes(struct plexon_queue *q, FILE *f)
{
	struct plexon_process_iter it;
	struct plexon_process *p;

	OUT(f, "digraph {\n");
	OUT(f, "ranksep=2.0;\n");
	OUT(f, "nodesep=0.65;\n");
	OUT(f, "node [style=filled, shape=box, color=black];\n");
	plexon_process_iter_init(&it, q);
	while ((p = plexon_process_iter_next(&it)) != NULL)
		if (dump_process_node(p, f) != 0)
			return -1;
	plexon_process_iter_init(&it, q);
	while ((p = plexon_process_iter_next(&it)) != NULL)
		OUT(f, "%d -> %d;\n", (int)p->ppid, (int)p->pid);
	OUT(f, "}\n");
	return finish(f);
}

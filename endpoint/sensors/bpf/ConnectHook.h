/* What both connect hooks do with an outgoing IPv4 TCP connect: an allowed process opens the
 * destination for everyone (allowed_IPs), the agent itself records it as its own peer. */
#ifndef NORVANE_CONNECT_HOOK_H
#define NORVANE_CONNECT_HOOK_H

#include "vmlinux.h"

#include <bpf/bpf_helpers.h>

#include "IsolationSharedMaps.h"

struct {
	__uint(type, BPF_MAP_TYPE_HASH);
	__uint(max_entries, HI_ALLOWED_PIDS_ENTRIES);
	__type(key, __u32);
	__type(value, __u32);
} allowed_pids SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_ARRAY);
	__uint(max_entries, 1);
	__type(key, __u32);
	__type(value, __u32);
} agent_self SEC(".maps");

static __always_inline void hi_record_connect(__u32 daddr)
{
	__u32 tgid = (__u32)(bpf_get_current_pid_tgid() >> 32);
	__u32 one = 1;
	__u32 self_key = HI_AGENT_SELF_KEY;
	__u32 *self = bpf_map_lookup_elem(&agent_self, &self_key);

	if (daddr == 0)
		return;
	if (self && *self != 0 && *self == tgid) {
		bpf_map_update_elem(&agent_peers, &daddr, &one, BPF_ANY);
		return;
	}
	if (bpf_map_lookup_elem(&allowed_pids, &tgid))
		bpf_map_update_elem(&allowed_IPs, &daddr, &one, BPF_ANY);
}

#endif

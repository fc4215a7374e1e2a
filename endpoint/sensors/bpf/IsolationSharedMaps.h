/* The maps both isolation objects hold, shared by pin path. BPF side only. */
#ifndef NORVANE_ISOLATION_SHARED_MAPS_H
#define NORVANE_ISOLATION_SHARED_MAPS_H

#include "vmlinux.h"

#include <bpf/bpf_helpers.h>

#include "HostIsolationMaps.h"

struct {
	__uint(type, BPF_MAP_TYPE_HASH);
	__uint(max_entries, HI_ALLOWED_IPS_ENTRIES);
	__type(key, __u32);
	__type(value, __u32);
} allowed_IPs SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_HASH);
	__uint(max_entries, HI_AGENT_PEERS_ENTRIES);
	__type(key, __u32);
	__type(value, __u32);
} agent_peers SEC(".maps");

#endif

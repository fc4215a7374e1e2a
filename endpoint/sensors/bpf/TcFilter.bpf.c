/* The egress filter of an isolated host: ARP passes so that allowed peers stay reachable; IPv4
 * passes to allowed addresses, allowed subnets and the agent's own peers; the rest, IPv6
 * included, is dropped. */
#include "vmlinux.h"

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "IsolationSharedMaps.h"

#define HI_TC_ACT_OK 0
#define HI_TC_ACT_SHOT 2
#define HI_ETH_P_IP 0x0800
#define HI_ETH_P_ARP 0x0806

struct {
	__uint(type, BPF_MAP_TYPE_LPM_TRIE);
	__uint(max_entries, HI_ALLOWED_SUBNETS_ENTRIES);
	__uint(map_flags, BPF_F_NO_PREALLOC);
	__type(key, struct hi_subnet_key);
	__type(value, __u32);
} allowed_subnets SEC(".maps");

SEC("tc")
int tc_filter(struct __sk_buff *skb)
{
	struct hi_subnet_key key = { .prefixlen = 32 };
	__u32 daddr = 0;

	if (skb->protocol == bpf_htons(HI_ETH_P_ARP))
		return HI_TC_ACT_OK;
	if (skb->protocol != bpf_htons(HI_ETH_P_IP))
		return HI_TC_ACT_SHOT;
	if (bpf_skb_load_bytes_relative(skb, 16 /* offsetof(struct iphdr, daddr) */, &daddr,
					sizeof(daddr), BPF_HDR_START_NET) != 0)
		return HI_TC_ACT_SHOT;
	if (bpf_map_lookup_elem(&allowed_IPs, &daddr) || bpf_map_lookup_elem(&agent_peers, &daddr))
		return HI_TC_ACT_OK;
	key.addr = daddr;
	if (bpf_map_lookup_elem(&allowed_subnets, &key))
		return HI_TC_ACT_OK;
	return HI_TC_ACT_SHOT;
}

char LICENSE[] SEC("license") = "GPL";

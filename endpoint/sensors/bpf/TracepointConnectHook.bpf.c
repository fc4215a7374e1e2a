/* The connect hook for kernels without kprobes: a socket entering SYN_SENT is an active
 * connect, and the state change happens inside connect() in the connecting task. An IPv6 socket
 * connecting to a v4-mapped address (as gRPC's do) counts: the kernel connects it over IPv4 and
 * has set the IPv4 destination by then. */
#include "ConnectHook.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_tracing.h>

#define HI_TCP_SYN_SENT 2
#define HI_AF_INET 2
#define HI_AF_INET6 10

SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(tcp_v4_connect, const struct sock *sk, const int oldstate, const int newstate)
{
	__u16 family;

	if (newstate != HI_TCP_SYN_SENT)
		return 0;
	if (BPF_CORE_READ(sk, sk_protocol) != IPPROTO_TCP)
		return 0;
	family = BPF_CORE_READ(sk, __sk_common.skc_family);
	if (family == HI_AF_INET6) {
		struct in6_addr destination = BPF_CORE_READ(sk, __sk_common.skc_v6_daddr);

		if (destination.in6_u.u6_addr32[0] != 0 || destination.in6_u.u6_addr32[1] != 0 ||
		    destination.in6_u.u6_addr32[2] != bpf_htonl(0x0000ffff))
			return 0;
	} else if (family != HI_AF_INET) {
		return 0;
	}
	hi_record_connect(BPF_CORE_READ(sk, __sk_common.skc_daddr));
	return 0;
}

char LICENSE[] SEC("license") = "GPL";

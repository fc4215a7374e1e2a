/* The connect hook for kernels without kprobes: a socket entering SYN_SENT is an active
 * connect, and the state change happens inside connect() in the connecting task. */
#include "ConnectHook.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_tracing.h>

#define HI_TCP_SYN_SENT 2

SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(tcp_v4_connect, const struct sock *sk, const int oldstate, const int newstate)
{
	if (newstate != HI_TCP_SYN_SENT)
		return 0;
	if (BPF_CORE_READ(sk, __sk_common.skc_family) != 2 /* AF_INET */)
		return 0;
	if (BPF_CORE_READ(sk, sk_protocol) != IPPROTO_TCP)
		return 0;
	hi_record_connect(BPF_CORE_READ(sk, __sk_common.skc_daddr));
	return 0;
}

char LICENSE[] SEC("license") = "GPL";

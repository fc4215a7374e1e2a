/* The connect hook on the kernel's IPv4 TCP connect; runs in the connecting task. */
#include "ConnectHook.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_tracing.h>

SEC("kprobe/tcp_v4_connect")
int BPF_KPROBE(tcp_v4_connect, struct sock *sk, struct sockaddr *uaddr)
{
	struct sockaddr_in in = {};

	if (bpf_probe_read_kernel(&in, sizeof(in), uaddr) != 0)
		return 0;
	if (in.sin_family != 2 /* AF_INET */)
		return 0;
	hi_record_connect(in.sin_addr.s_addr);
	return 0;
}

char LICENSE[] SEC("license") = "GPL";

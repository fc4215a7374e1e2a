/* Network programs: TCP connections accepted, attempted and closed, and DNS packets of UDP
 * sockets, attributed through the socket owners that the cgroup socket programs record. Every
 * cgroup program lets its packet or call pass: they sit at the cgroup2 root. */
#include "common.h"
#include "syscalls.h"

#include <bpf/bpf_endian.h>

#define EINPROGRESS 115
#define TCP_ESTABLISHED 1
#define TCP_SYN_SENT 2
#define TCP_CLOSE 7
#define TCP_LISTEN 10

static __always_inline int ebpf_network_event__fill(struct ebpf_net_info *net, const struct sock *sk)
{
	__u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);

	if (BPF_CORE_READ(sk, sk_protocol) != IPPROTO_TCP)
		return -1;
	net->transport = EBPF_NETWORK_EVENT_TRANSPORT_TCP;
	if (family == AF_INET) {
		net->family = EBPF_NETWORK_EVENT_AF_INET;
		bpf_probe_read_kernel(net->saddr, 4,
				      __builtin_preserve_access_index(&sk->__sk_common.skc_rcv_saddr));
		bpf_probe_read_kernel(net->daddr, 4,
				      __builtin_preserve_access_index(&sk->__sk_common.skc_daddr));
	} else if (family == AF_INET6) {
		net->family = EBPF_NETWORK_EVENT_AF_INET6;
		bpf_probe_read_kernel(net->saddr, 16,
				      __builtin_preserve_access_index(&sk->__sk_common.skc_v6_rcv_saddr));
		bpf_probe_read_kernel(net->daddr, 16,
				      __builtin_preserve_access_index(&sk->__sk_common.skc_v6_daddr));
	} else {
		return -1;
	}
	net->sport = BPF_CORE_READ(sk, __sk_common.skc_num);
	/* A socket entering TCP_CLOSE has given its bound port back (skc_num is 0 by the time the
	 * state tracepoint fires); the port it spoke from stays in inet_sport. */
	if (net->sport == 0)
		net->sport = bpf_ntohs(BPF_CORE_READ((const struct inet_sock *)sk, inet_sport));
	net->dport = bpf_ntohs(BPF_CORE_READ(sk, __sk_common.skc_dport));
	net->netns = BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum);
	return 0;
}

/* Writes a connection record of the current task, or of OWNER when the current task is
 * another (a close the kernel finishes on its own). */
static __always_inline int net_send(const struct sock *sk, __u64 type, __u32 owner,
				    __u64 sent, __u64 received)
{
	struct task_struct *task = bpf_get_current_task_btf();
	struct ebpf_net_event *ev = event_buffer_get(sizeof(*ev));

	if (ev == NULL)
		return -1;
	event_header(ev, type);
	if (ebpf_network_event__fill(&ev->net, sk) != 0)
		return -1;
	ev->net.bytes_sent = sent;
	ev->net.bytes_received = received;
	if (owner != 0 && owner != BPF_CORE_READ(task, tgid)) {
		ev->pids.tgid = owner;
		ev->pids.tid = owner;
	} else {
		pid_info_fill(&ev->pids, task);
		comm_fill(ev->comm, task);
	}
	event_output(ev, sizeof(*ev));
	return 0;
}

static __always_inline void sk_map_current(const void *sk)
{
	__u64 key = (__u64)sk;
	__u32 tgid = bpf_get_current_pid_tgid() >> 32;

	bpf_map_update_elem(&sk_to_tgid, &key, &tgid, BPF_ANY);
}

static __always_inline void accept_body(const struct sock *sk)
{
	if (is_untraced() || sk == NULL)
		return;
	if (net_send(sk, EBPF_EVENT_NETWORK_CONNECTION_ACCEPTED, 0, 0, 0) == 0)
		sk_map_current(sk);
}

SEC("fexit/inet_csk_accept")
int BPF_PROG(fexit__inet_csk_accept)
{
	__u64 ret = 0;

	bpf_get_func_ret(ctx, &ret);
	preempt_off();
	accept_body((const struct sock *)ret);
	preempt_on();
	return 0;
}

SEC("kretprobe/inet_csk_accept")
int BPF_KRETPROBE(kretprobe__inet_csk_accept, struct sock *sk)
{
	preempt_off();
	accept_body(sk);
	preempt_on();
	return 0;
}

static __always_inline void connect_state_store(__u32 op, const struct sock *sk)
{
	struct ebpf_events_key key;
	union ebpf_events_state st = {};

	if (is_untraced())
		return;
	key = (struct ebpf_events_key){.pid_tgid = state_key_id(), .op = op};
	st.tcp_v4_connect.sk = (struct sock *)sk;
	bpf_map_update_elem(&norvane_ebpf_events_state, &key, &st, BPF_ANY);
}

static __always_inline void connect_send(const struct sock *sk, long ret)
{
	if (is_untraced() || ret != 0 || sk == NULL)
		return;
	if (net_send(sk, EBPF_EVENT_NETWORK_CONNECTION_ATTEMPTED, 0, 0, 0) == 0)
		sk_map_current(sk);
}

static __always_inline void connect_state_send(__u32 op, long ret)
{
	struct ebpf_events_key key = {.pid_tgid = state_key_id(), .op = op};
	union ebpf_events_state *st = bpf_map_lookup_elem(&norvane_ebpf_events_state, &key);
	struct sock *sk;

	if (st == NULL)
		return;
	sk = st->tcp_v4_connect.sk;
	bpf_map_delete_elem(&norvane_ebpf_events_state, &key);
	preempt_off();
	connect_send(sk, ret);
	preempt_on();
}

SEC("kprobe/tcp_v4_connect")
int BPF_KPROBE(kprobe__tcp_v4_connect, struct sock *sk)
{
	connect_state_store(EBPF_EVENTS_STATE_TCP_V4_CONNECT, sk);
	return 0;
}

SEC("kretprobe/tcp_v4_connect")
int BPF_KRETPROBE(kretprobe__tcp_v4_connect, long ret)
{
	connect_state_send(EBPF_EVENTS_STATE_TCP_V4_CONNECT, ret);
	return 0;
}

SEC("kprobe/tcp_v6_connect")
int BPF_KPROBE(kprobe__tcp_v6_connect, struct sock *sk)
{
	connect_state_store(EBPF_EVENTS_STATE_TCP_V6_CONNECT, sk);
	return 0;
}

SEC("kretprobe/tcp_v6_connect")
int BPF_KRETPROBE(kretprobe__tcp_v6_connect, long ret)
{
	connect_state_send(EBPF_EVENTS_STATE_TCP_V6_CONNECT, ret);
	return 0;
}

SEC("fexit/tcp_v4_connect")
int BPF_PROG(fexit__tcp_v4_connect, struct sock *sk, struct sockaddr *uaddr, int addr_len, int ret)
{
	preempt_off();
	connect_send(sk, ret);
	preempt_on();
	return 0;
}

SEC("fexit/tcp_v6_connect")
int BPF_PROG(fexit__tcp_v6_connect, struct sock *sk, struct sockaddr *uaddr, int addr_len, int ret)
{
	preempt_off();
	connect_send(sk, ret);
	preempt_on();
	return 0;
}

static __always_inline void close_body(const struct sock *sk)
{
	const struct tcp_sock *tp = (const struct tcp_sock *)sk;
	__u64 key = (__u64)sk, sent, received;
	__u32 *owner = bpf_map_lookup_elem(&sk_to_tgid, &key);
	__u32 tgid = owner != NULL ? *owner : 0;

	if (owner != NULL)
		bpf_map_delete_elem(&sk_to_tgid, &key);
	/* A close also runs in softirq context, on whatever task the CPU was running: the busy
	 * consumer is not taken for the closer there. */
	if (is_trusted())
		return;
	sent = BPF_CORE_READ(tp, bytes_sent);
	received = BPF_CORE_READ(tp, bytes_received);
	if (owner == NULL && sent == 0 && received == 0)
		return;
	net_send(sk, EBPF_EVENT_NETWORK_CONNECTION_CLOSED, tgid, sent, received);
}

TWIN_ENTRY(tcp_close, struct sock *, sk, close_body(sk))

/* The tracepoint set: the state changes of a TCP socket, with accept and connect seen at the
 * exit of their system calls, where the socket has its ports. */
SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(tp_btf__inet_sock_set_state, const struct sock *sk, const int oldstate,
	     const int newstate)
{
	__u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);

	if (BPF_CORE_READ(sk, sk_protocol) != IPPROTO_TCP)
		return 0;
	if (newstate == TCP_SYN_SENT) {
		connect_state_store(family == AF_INET6 ? EBPF_EVENTS_STATE_TCP_V6_CONNECT
						       : EBPF_EVENTS_STATE_TCP_V4_CONNECT,
				    sk);
	} else if (newstate == TCP_CLOSE && oldstate != TCP_LISTEN) {
		preempt_off();
		close_body(sk);
		preempt_on();
	}
	return 0;
}

static __always_inline const struct sock *fd_sock(long fd)
{
	struct file *f = fd_file(bpf_get_current_task_btf(), fd);
	struct socket *sock;

	if (f == NULL)
		return NULL;
	sock = BPF_CORE_READ(f, private_data);
	return sock != NULL ? BPF_CORE_READ(sock, sk) : NULL;
}

SYSCALL_HOOK(sys_exit, network, ret)
{
	long nr;

	if (is_consumer())
		return 0;
	nr = SYSCALL_NR(regs);
	if (nr == NR_connect) {
		/* A connect that sent its SYN counts as attempted, as at tcp_v4_connect's return. */
		connect_state_send(EBPF_EVENTS_STATE_TCP_V4_CONNECT, 0);
		connect_state_send(EBPF_EVENTS_STATE_TCP_V6_CONNECT, 0);
	} else if ((nr == NR_accept || nr == NR_accept4) && ret >= 0 && !is_untraced()) {
		const struct sock *sk = fd_sock(ret);

		preempt_off();
		accept_body(sk);
		preempt_on();
	}
	return 0;
}

/* ---- DNS packets ---- */

struct iphdr___min {
	__u8 ver_ihl;
	__u8 tos;
	__u16 tot_len;
	__u16 id;
	__u16 frag_off;
	__u8 ttl;
	__u8 protocol;
};

static __always_inline void skb_in_or_egress(struct __sk_buff *skb, __u32 direction)
{
	struct iphdr___min iph = {};
	struct bpf_sock *sk;
	struct dns_ctx *nest, *slot;
	__u16 ports[2] = {};
	__u32 zero = 0, n, len, *tgid;
	__u64 key;

	if (skb->family != AF_INET && skb->family != AF_INET6)
		return;
	sk = skb->sk;
	if (sk == NULL)
		return;
	sk = bpf_sk_fullsock(sk);
	if (sk == NULL || sk->protocol != IPPROTO_UDP || sk->family != AF_INET)
		return;
	if (bpf_skb_load_bytes(skb, 0, &iph, sizeof(iph)) != 0 || iph.protocol != IPPROTO_UDP)
		return;
	if (bpf_skb_load_bytes(skb, (iph.ver_ihl & 0xf) * 4, ports, sizeof(ports)) != 0)
		return;
	if (ports[0] != bpf_htons(53) && ports[1] != bpf_htons(53))
		return;
	key = (__u64)sk;
	tgid = bpf_map_lookup_elem(&sk_to_tgid, &key);
	if (tgid == NULL)
		return;
	len = skb->len;
	if (len > EBPF_DNS_MAX)
		len = EBPF_DNS_MAX;
	if (len < 40)
		return;
	nest = bpf_map_lookup_elem(&dns_ctx_map, &zero);
	if (nest == NULL)
		return;
	n = nest->nest++;
	if (n < 3) {
		slot = bpf_map_lookup_elem(&dns_ctx_map, &n);
		if (slot != NULL && bpf_skb_load_bytes(skb, 0, slot->pkt, len) == 0) {
			event_header(&slot->event, EBPF_EVENT_NETWORK_DNS_PKT);
			slot->event.tgid = *tgid;
			slot->event.cap_len = len;
			slot->event.orig_len = skb->len;
			slot->event.direction = direction;
			stats_count(bpf_ringbuf_output(&ringbuf, &slot->event,
						       sizeof(slot->event) + len,
						       ring_wakeup_flags()) != 0);
		}
	}
	nest->nest--;
}

SEC("cgroup_skb/egress")
int skb_egress(struct __sk_buff *skb)
{
	skb_in_or_egress(skb, EBPF_NETWORK_DIR_EGRESS);
	return 1;
}

SEC("cgroup_skb/ingress")
int skb_ingress(struct __sk_buff *skb)
{
	skb_in_or_egress(skb, EBPF_NETWORK_DIR_INGRESS);
	return 1;
}

SEC("cgroup/sock_create")
int sock_create(struct bpf_sock *ctx)
{
	if (ctx->protocol == IPPROTO_UDP && !is_untraced())
		sk_map_current(ctx);
	return 1;
}

SEC("cgroup/sock_release")
int sock_release(struct bpf_sock *ctx)
{
	__u64 key = (__u64)ctx;

	if (ctx->protocol == IPPROTO_UDP)
		bpf_map_delete_elem(&sk_to_tgid, &key);
	return 1;
}

static __always_inline void sock_addr_map(struct bpf_sock_addr *ctx)
{
	struct bpf_sock *sk = ctx->sk;

	if (sk != NULL && ctx->protocol == IPPROTO_UDP && !is_untraced())
		sk_map_current(sk);
}

SEC("cgroup/sendmsg4")
int sendmsg4(struct bpf_sock_addr *ctx)
{
	sock_addr_map(ctx);
	return 1;
}

SEC("cgroup/recvmsg4")
int recvmsg4(struct bpf_sock_addr *ctx)
{
	sock_addr_map(ctx);
	return 1;
}

SEC("cgroup/connect4")
int connect4(struct bpf_sock_addr *ctx)
{
	sock_addr_map(ctx);
	return 1;
}

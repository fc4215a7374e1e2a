/* The allow-list maps that the isolation programs and the agent share by pin path. Read by the
 * BPF programs (with vmlinux.h) and by user space (with the kernel's UAPI types). */
#ifndef NORVANE_HOST_ISOLATION_MAPS_H
#define NORVANE_HOST_ISOLATION_MAPS_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

#define HI_PIN_DIR "/sys/fs/bpf/norvane/endpoint"
#define HI_PIN_TOP "/sys/fs/bpf/norvane"

#define HI_ALLOWED_IPS_ENTRIES 512
#define HI_ALLOWED_SUBNETS_ENTRIES 256
#define HI_ALLOWED_PIDS_ENTRIES 128
/* Remote IPv4 addresses of the agent's own TCP connections; kept across pid refreshes. */
#define HI_AGENT_PEERS_ENTRIES 1024

/* Key of allowed_subnets: the longest-prefix-match layout. */
struct hi_subnet_key {
	__u32 prefixlen;
	__u32 addr; /* network byte order */
};

/* Index 0 of agent_self holds the agent's own process id (thread-group id). */
#define HI_AGENT_SELF_KEY 0

#endif

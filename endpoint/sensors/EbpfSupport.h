/* Low-level work of host isolation: BPF objects and their pinned allow-list maps (libbpf), and
 * rtnetlink requests for the "clsact" discipline and the direct-action egress filter. Functions
 * give 0 (or a handle) on success and -1 (or NULL) on failure, and tell failures through the
 * print hook. Not thread-safe among themselves: callers serialise. */
#ifndef NORVANE_EBPF_SUPPORT_H
#define NORVANE_EBPF_SUPPORT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "HostIsolationMaps.h"

#ifdef __cplusplus
extern "C" {
#endif

struct bpf_object;
struct bpf_link;

enum ebp_print_level { EBP_WARN = 0, EBP_INFO = 1, EBP_DEBUG = 2 };
typedef int (*ebp_print_fn)(enum ebp_print_level level, const char *format, va_list args);

int ebp_default_print(enum ebp_print_level level, const char *format, va_list args);
ebp_print_fn ebp_get_default_print(void);
/* Also becomes libbpf's print function. NULL silences both. */
void ebp_set_print(ebp_print_fn fn);
void ebp_print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* What the library found, as opposed to what failed. */
void ebp_print_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Map definitions by index, for maps missing at their pin path. */
enum ebp_map_index {
	EBP_ALLOWED_IPS = 0,
	EBP_ALLOWED_SUBNETS = 1,
	EBP_ALLOWED_PIDS = 2,
	EBP_AGENT_PEERS = 3,
	EBP_AGENT_SELF = 4,
	EBP_MAP_COUNT = 5,
};
struct ebp_map_definition {
	const char *name;
	const char *pin_path;
	uint32_t type;
	uint32_t key_size;
	uint32_t value_size;
	uint32_t max_entries;
	uint32_t flags;
};
extern const struct ebp_map_definition ebp_map_definitions[EBP_MAP_COUNT];

struct bpf_object *ebp_object_open(const char *path);
int ebp_map_set_pin_path(struct bpf_object *object, const char *map_name, const char *pin_path);
/* Method 0 loads as is, 1 with the kernel version of the vDSO note, 2 with the one of
 * /usr/include/linux/version.h. */
struct bpf_link *ebp_load_and_attach(struct bpf_object *object, const char *program_name,
				     int method);
/* 0 when not found. */
uint32_t ebp_kernel_version_from_vdso(void);
uint32_t ebp_kernel_version_from_header(const char *path);

int ebp_map_clear(const char *pin_path, int index);
int ebp_allowed_ips_clear(void);
int ebp_allowed_subnets_clear(void);
int ebp_allowed_pids_clear(void);
/* Addresses in network byte order. */
int ebp_allowed_subnets_add(uint32_t address, uint32_t prefix_length);
int ebp_allowed_ips_add(uint32_t address);
int ebp_allowed_pids_add(uint32_t pid);
int ebp_agent_peers_add(uint32_t address);
int ebp_agent_self_set(uint32_t pid);
int ebp_allowed_subnets_delete(uint32_t address, uint32_t prefix_length);
int ebp_allowed_ips_delete(uint32_t address);
int ebp_allowed_pids_delete(uint32_t pid);
/* Writes key with the value 1 into the map pinned at the index's path, creating and pinning a
 * missing map. */
int ebp_map_put(int index, const void *key);
int ebp_map_write(int index, const void *key, const void *value);

#define NETLINK_BUFFER_SIZE 16420
#define NETLINK_OPTIONS_LIMIT 16384

struct netlink_handle {
	int fd;
	uint32_t port_id;
	uint32_t sequence;
	/* The kernel's error code of the last answer (0 for an acknowledgement). */
	int last_error;
	/* Set after netlink_open: a "nothing there" answer (ENOENT, EINVAL) is what the request
	 * expects, told at debug level rather than as an error. */
	int missing_expected;
};

struct netlink_request {
	uint8_t buffer[NETLINK_BUFFER_SIZE];
	size_t nested_offset; /* 0: none open */
	struct netlink_handle handle;
};

/* Our filter on the egress hook, at one priority and handle, so that it is told from others. */
#define NETLINK_FILTER_PRIORITY 0xC0DEu
#define NETLINK_FILTER_HANDLE 0xC0DEu

int netlink_open(struct netlink_handle *handle);
void netlink_close(struct netlink_handle *handle);
/* Sends the request and reads the one answer datagram; 0 for an acknowledgement. */
int netlink_talk(struct netlink_handle *handle, void *request);

/* Walks one answer datagram. 1: the answer was found and *error holds its code (0 an
 * acknowledgement); 0: no answer in it; -1: a malformed datagram. Bounds-checked; reads no
 * byte beyond length. */
int netlink_parse_reply(const void *datagram, size_t length, int truncated, uint32_t port_id,
			uint32_t first_sequence, uint32_t last_sequence, int *error);

int netlink_qdisc(uint16_t type, uint16_t flags, const char *interface_name);
/* Adds the interface's "clsact" when it has none; an existing one is kept. */
int netlink_qdisc_add(const char *interface_name);
int netlink_qdisc_del(const char *interface_name);

int netlink_filter_add_begin(struct netlink_request *request, const char *interface_name);
int netlink_filter_add_end(int program_fd, struct netlink_request *request, const char *file_name);
/* Removes our filter only; a missing one counts as removed. */
int netlink_filter_del(const char *interface_name);

#ifdef __cplusplus
}
#endif

#endif

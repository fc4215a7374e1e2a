#define _GNU_SOURCE
#include "EbpfSupport.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/netlink.h>
#include <linux/pkt_cls.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define EBP_CLSACT_HANDLE 0xFFFF0000u
#define EBP_CLSACT_PARENT 0xFFFFFFF1u
#define EBP_EGRESS_PARENT 0xFFFFFFF3u

static _Atomic(ebp_print_fn) ebp_print_hook = ebp_default_print;

int ebp_default_print(enum ebp_print_level level, const char *format, va_list args)
{
	(void)level;
	return vfprintf(stderr, format, args);
}

ebp_print_fn ebp_get_default_print(void)
{
	return ebp_default_print;
}

static int ebp_libbpf_print(enum libbpf_print_level level, const char *format, va_list args)
{
	ebp_print_fn fn = atomic_load(&ebp_print_hook);
	enum ebp_print_level mine = level == LIBBPF_WARN ? EBP_WARN :
				    level == LIBBPF_INFO ? EBP_INFO : EBP_DEBUG;

	return fn ? fn(mine, format, args) : 0;
}

void ebp_set_print(ebp_print_fn fn)
{
	atomic_store(&ebp_print_hook, fn);
	libbpf_set_print(fn ? ebp_libbpf_print : NULL);
}

static void ebp_print_at(enum ebp_print_level level, const char *format, va_list args)
{
	ebp_print_fn fn = atomic_load(&ebp_print_hook);

	if (fn)
		fn(level, format, args);
}

void ebp_print_error(const char *format, ...)
{
	va_list args;

	va_start(args, format);
	ebp_print_at(EBP_WARN, format, args);
	va_end(args);
}

void ebp_print_debug(const char *format, ...)
{
	va_list args;

	va_start(args, format);
	ebp_print_at(EBP_DEBUG, format, args);
	va_end(args);
}

const struct ebp_map_definition ebp_map_definitions[EBP_MAP_COUNT] = {
	{ "allowed_IPs", HI_PIN_DIR "/allowed_IPs", BPF_MAP_TYPE_HASH, 4, 4,
	  HI_ALLOWED_IPS_ENTRIES, 0 },
	{ "allowed_subnets", HI_PIN_DIR "/allowed_subnets", BPF_MAP_TYPE_LPM_TRIE, 8, 4,
	  HI_ALLOWED_SUBNETS_ENTRIES, BPF_F_NO_PREALLOC },
	{ "allowed_pids", HI_PIN_DIR "/allowed_pids", BPF_MAP_TYPE_HASH, 4, 4,
	  HI_ALLOWED_PIDS_ENTRIES, 0 },
	{ "agent_peers", HI_PIN_DIR "/agent_peers", BPF_MAP_TYPE_HASH, 4, 4,
	  HI_AGENT_PEERS_ENTRIES, 0 },
	{ "agent_self", HI_PIN_DIR "/agent_self", BPF_MAP_TYPE_ARRAY, 4, 4, 1, 0 },
};

struct bpf_object *ebp_object_open(const char *path)
{
	struct bpf_object *object;

	if (!path) {
		ebp_print_error("error: file path is NULL\n");
		return NULL;
	}
	object = bpf_object__open_file(path, NULL);
	if (!object || libbpf_get_error(object)) {
		ebp_print_error("failed to open BPF object\n");
		return NULL;
	}
	return object;
}

int ebp_map_set_pin_path(struct bpf_object *object, const char *map_name, const char *pin_path)
{
	struct bpf_map *map;

	if (!object || !map_name || !pin_path) {
		ebp_print_error("ebp_map_set_pin_path error: NULL parameter\n");
		return -1;
	}
	map = bpf_object__find_map_by_name(object, map_name);
	if (!map) {
		ebp_print_error("failed to load %s BPF map\n", map_name);
		return -1;
	}
	if (bpf_map__set_pin_path(map, pin_path) != 0) {
		ebp_print_error("failed to set pin path for %s map\n", map_name);
		return -1;
	}
	return 0;
}

/* The vDSO's notes, bounded by its own section headers. */
static uint32_t ebp_vdso_note_version(const uint8_t *image)
{
	const Elf64_Ehdr *header = (const Elf64_Ehdr *)image;
	const Elf64_Shdr *sections;

	if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64)
		return 0;
	sections = (const Elf64_Shdr *)(image + header->e_shoff);
	for (unsigned i = 0; i < header->e_shnum; ++i) {
		const uint8_t *note = image + sections[i].sh_offset;
		size_t left = sections[i].sh_size;

		if (sections[i].sh_type != SHT_NOTE)
			continue;
		while (left >= 12) {
			uint32_t name_size, desc_size, type;
			size_t name_padded, desc_padded;

			memcpy(&name_size, note, 4);
			memcpy(&desc_size, note + 4, 4);
			memcpy(&type, note + 8, 4);
			name_padded = ((size_t)name_size + 3) & ~(size_t)3;
			desc_padded = ((size_t)desc_size + 3) & ~(size_t)3;
			if (12 + name_padded + desc_padded > left)
				break;
			if (name_size == 6 && memcmp(note + 12, "Linux", 6) == 0 && desc_size == 4 &&
			    type == 0) {
				uint32_t code;

				memcpy(&code, note + 12 + name_padded, 4);
				return code;
			}
			note += 12 + name_padded + desc_padded;
			left -= 12 + name_padded + desc_padded;
		}
	}
	return 0;
}

uint32_t ebp_kernel_version_from_vdso(void)
{
	uint64_t pair[2];
	uint64_t base = 0;
	FILE *auxv = fopen("/proc/self/auxv", "re");

	if (!auxv) {
		ebp_print_error("failed to open /proc/self/auxv: %d\n", -errno);
		return 0;
	}
	while (fread(pair, sizeof(pair), 1, auxv) == 1 && pair[0] != AT_NULL) {
		if (pair[0] == AT_SYSINFO_EHDR) {
			base = pair[1];
			break;
		}
	}
	fclose(auxv);
	return base ? ebp_vdso_note_version((const uint8_t *)(uintptr_t)base) : 0;
}

uint32_t ebp_kernel_version_from_header(const char *path)
{
	char line[128];
	int code = 0;
	FILE *file = fopen(path, "re");

	if (!file)
		return 0;
	if (!fgets(line, sizeof(line), file) || sscanf(line, "#define LINUX_VERSION_CODE %d", &code) != 1)
		code = 0;
	fclose(file);
	return code > 0 ? (uint32_t)code : 0;
}

struct bpf_link *ebp_load_and_attach(struct bpf_object *object, const char *program_name,
				     int method)
{
	uint32_t version = 0;
	struct bpf_program *program;
	struct bpf_link *link;

	if (method == 1)
		version = ebp_kernel_version_from_vdso();
	else if (method == 2)
		version = ebp_kernel_version_from_header("/usr/include/linux/version.h");
	if (version != 0) {
		ebp_print_debug("got kernel_version=%d according to method=%d\n", (int)version, method);
		if (bpf_object__set_kversion(object, version) != 0)
			ebp_print_error("failed to set kversion\n");
	}
	if (bpf_object__load(object) != 0) {
		ebp_print_error("failed to load BPF program\n");
		return NULL;
	}
	program = bpf_object__find_program_by_name(object, program_name);
	if (!program) {
		ebp_print_error("failed to find BPF program by name\n");
		return NULL;
	}
	link = bpf_program__attach(program);
	if (!link || libbpf_get_error(link)) {
		ebp_print_error("failed to attach BPF program\n");
		return NULL;
	}
	return link;
}

static int ebp_map_create(int index)
{
	const struct ebp_map_definition *d = &ebp_map_definitions[index];
	LIBBPF_OPTS(bpf_map_create_opts, options, .map_flags = d->flags);

	return bpf_map_create(d->type, NULL, d->key_size, d->value_size, d->max_entries, &options);
}

int ebp_map_clear(const char *pin_path, int index)
{
	uint8_t key[64], next[64];
	int fd;

	if (index < 0 || index >= EBP_MAP_COUNT)
		return -1;
	fd = bpf_obj_get(pin_path);
	if (fd < 0) {
		fd = ebp_map_create(index);
		if (fd < 0) {
			ebp_print_error("Error creating map\n");
			ebp_print_error("Error clearing map, make sure to run with sudo. Errno=%d\n", errno);
			return -1;
		}
	}
	if (ebp_map_definitions[index].type == BPF_MAP_TYPE_ARRAY) {
		uint32_t zero = 0;

		for (uint32_t i = 0; i < ebp_map_definitions[index].max_entries; ++i)
			bpf_map_update_elem(fd, &i, &zero, BPF_ANY);
		close(fd);
		return 0;
	}
	if (bpf_map_get_next_key(fd, NULL, key) != 0) {
		int error = errno;

		close(fd);
		if (error == ENOENT)
			return 0;
		ebp_print_error("Error getting next key while clearing map, errno=%d\n", error);
		return -1;
	}
	for (;;) {
		int more = bpf_map_get_next_key(fd, key, next) == 0;

		bpf_map_delete_elem(fd, key);
		if (!more)
			break;
		memcpy(key, next, sizeof(key));
	}
	close(fd);
	return 0;
}

int ebp_allowed_ips_clear(void)
{
	return ebp_map_clear(ebp_map_definitions[EBP_ALLOWED_IPS].pin_path, EBP_ALLOWED_IPS);
}

int ebp_allowed_subnets_clear(void)
{
	return ebp_map_clear(ebp_map_definitions[EBP_ALLOWED_SUBNETS].pin_path, EBP_ALLOWED_SUBNETS);
}

int ebp_allowed_pids_clear(void)
{
	return ebp_map_clear(ebp_map_definitions[EBP_ALLOWED_PIDS].pin_path, EBP_ALLOWED_PIDS);
}

int ebp_map_write(int index, const void *key, const void *value)
{
	const struct ebp_map_definition *d = &ebp_map_definitions[index];
	int status;
	int fd = bpf_obj_get(d->pin_path);

	if (fd < 0) {
		fd = ebp_map_create(index);
		if (fd < 0) {
			ebp_print_error("Error creating map\n");
			ebp_print_error("Error updating map, make sure to run with sudo. Errno=%d\n", errno);
			return -1;
		}
		status = bpf_obj_pin(fd, d->pin_path);
		if (status != 0) {
			ebp_print_error("Error pinning map, make sure to run with sudo. Errno=%d\n", errno);
			close(fd);
			return status;
		}
	}
	status = bpf_map_update_elem(fd, key, value, BPF_ANY);
	if (status != 0)
		ebp_print_error("Error: failed to add entry to map: %s, errno=%d\n", d->pin_path, errno);
	close(fd);
	return status;
}

int ebp_map_put(int index, const void *key)
{
	const uint32_t one = 1;

	return ebp_map_write(index, key, &one);
}

static int ebp_map_remove(int index, const void *key)
{
	const struct ebp_map_definition *d = &ebp_map_definitions[index];
	int status;
	int fd = bpf_obj_get(d->pin_path);

	if (fd < 0) {
		ebp_print_error("Error: map not found\n");
		return -1;
	}
	status = bpf_map_delete_elem(fd, key);
	if (status != 0)
		ebp_print_error("Error: failed to delete key in map: %s, errno=%d\n", d->pin_path, errno);
	close(fd);
	return status;
}

int ebp_allowed_subnets_add(uint32_t address, uint32_t prefix_length)
{
	struct hi_subnet_key key = { prefix_length, address };

	return ebp_map_put(EBP_ALLOWED_SUBNETS, &key);
}

int ebp_allowed_ips_add(uint32_t address)
{
	return ebp_map_put(EBP_ALLOWED_IPS, &address);
}

int ebp_allowed_pids_add(uint32_t pid)
{
	return ebp_map_put(EBP_ALLOWED_PIDS, &pid);
}

int ebp_agent_peers_add(uint32_t address)
{
	return ebp_map_put(EBP_AGENT_PEERS, &address);
}

int ebp_agent_self_set(uint32_t pid)
{
	const uint32_t key = HI_AGENT_SELF_KEY;

	return ebp_map_write(EBP_AGENT_SELF, &key, &pid);
}

int ebp_allowed_subnets_delete(uint32_t address, uint32_t prefix_length)
{
	struct hi_subnet_key key = { prefix_length, address };

	return ebp_map_remove(EBP_ALLOWED_SUBNETS, &key);
}

int ebp_allowed_ips_delete(uint32_t address)
{
	return ebp_map_remove(EBP_ALLOWED_IPS, &address);
}

int ebp_allowed_pids_delete(uint32_t pid)
{
	return ebp_map_remove(EBP_ALLOWED_PIDS, &pid);
}

int netlink_open(struct netlink_handle *handle)
{
	struct sockaddr_nl local;
	socklen_t length = sizeof(local);
	int send_buffer = 32768, receive_buffer = 1048576, one = 1;

	memset(handle, 0, sizeof(*handle));
	handle->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (handle->fd < 0) {
		ebp_print_error("cannot open netlink socket\n");
		return -1;
	}
	if (setsockopt(handle->fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer)) < 0) {
		ebp_print_error("error setsockopt sendbuf\n");
		return -1;
	}
	if (setsockopt(handle->fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer)) < 0) {
		ebp_print_error("error setsockopt receivebuf\n");
		return -1;
	}
	if (setsockopt(handle->fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one)) < 0) {
		ebp_print_error("error setsockopt netlink\n");
		return -1;
	}
	memset(&local, 0, sizeof(local));
	local.nl_family = AF_NETLINK;
	if (bind(handle->fd, (struct sockaddr *)&local, sizeof(local)) < 0) {
		ebp_print_error("failed to bind netlink socket\n");
		return -1;
	}
	if (getsockname(handle->fd, (struct sockaddr *)&local, &length) < 0) {
		ebp_print_error("error getsockname\n");
		return -1;
	}
	if (length != sizeof(local)) {
		ebp_print_error("bad address length %d\n", (int)length);
		return -1;
	}
	if (local.nl_family != AF_NETLINK) {
		ebp_print_error("bad address family %d\n", local.nl_family);
		return -1;
	}
	handle->port_id = local.nl_pid;
	handle->sequence = (uint32_t)time(NULL);
	return 0;
}

void netlink_close(struct netlink_handle *handle)
{
	if (handle->fd >= 0)
		close(handle->fd);
	handle->fd = -1;
}

int netlink_parse_reply(const void *datagram, size_t length, int truncated, uint32_t port_id,
			uint32_t first_sequence, uint32_t last_sequence, int *error)
{
	const uint8_t *at = datagram;
	size_t left = length;

	while (left > 0) {
		struct nlmsghdr header;
		size_t step;

		if (left < sizeof(header)) {
			if (truncated)
				ebp_print_error("message truncated\n");
			else
				ebp_print_error("uneven reply, remained: %d\n", (int)left);
			return -1;
		}
		memcpy(&header, at, sizeof(header));
		if (header.nlmsg_len < sizeof(header) || header.nlmsg_len > left) {
			if (truncated)
				ebp_print_error("truncated message\n");
			else
				ebp_print_error("bad message length: len=%d\n", (int)header.nlmsg_len);
			return -1;
		}
		if (header.nlmsg_pid == port_id && header.nlmsg_seq >= first_sequence &&
		    header.nlmsg_seq <= last_sequence) {
			if (header.nlmsg_type != NLMSG_ERROR) {
				ebp_print_error("bad netlink reply\n");
			} else {
				int32_t code;

				if (header.nlmsg_len < sizeof(header) + sizeof(struct nlmsgerr)) {
					ebp_print_error("error truncated\n");
					return -1;
				}
				memcpy(&code, at + sizeof(header), sizeof(code));
				*error = code;
				return 1;
			}
		}
		step = NLMSG_ALIGN(header.nlmsg_len);
		if (step >= left)
			break;
		at += step;
		left -= step;
	}
	if (truncated)
		ebp_print_error("message truncated\n");
	return 0;
}

int netlink_talk(struct netlink_handle *handle, void *request)
{
	struct nlmsghdr *header = request;
	struct sockaddr_nl kernel = { .nl_family = AF_NETLINK };
	struct sockaddr_nl sender;
	struct iovec iov;
	struct msghdr message;
	uint32_t first = handle->sequence + 1;
	uint8_t *buffer;
	ssize_t peeked, received;
	int error = 0, found;

	header->nlmsg_seq = ++handle->sequence;
	header->nlmsg_flags |= NLM_F_ACK;
	handle->last_error = 0;
	if (sendto(handle->fd, request, header->nlmsg_len, 0, (struct sockaddr *)&kernel,
		   sizeof(kernel)) < 0) {
		ebp_print_error("failure talking to rtnetlink\n");
		return -1;
	}
	do {
		peeked = recv(handle->fd, NULL, 0, MSG_PEEK | MSG_TRUNC);
	} while (peeked < 0 && (errno == EINTR || errno == EAGAIN));
	if (peeked <= 0) {
		ebp_print_error("netlink recv error \n");
		return -1;
	}
	buffer = malloc(peeked < 32768 ? 32768 : (size_t)peeked);
	if (!buffer) {
		ebp_print_error("malloc error \n");
		return -1;
	}
	iov.iov_base = buffer;
	iov.iov_len = peeked < 32768 ? 32768 : (size_t)peeked;
	memset(&message, 0, sizeof(message));
	message.msg_name = &sender;
	message.msg_namelen = sizeof(sender);
	message.msg_iov = &iov;
	message.msg_iovlen = 1;
	do {
		received = recvmsg(handle->fd, &message, 0);
	} while (received < 0 && (errno == EINTR || errno == EAGAIN));
	if (received <= 0) {
		ebp_print_error("netlink recv error \n");
		free(buffer);
		return -1;
	}
	if (message.msg_namelen != sizeof(sender)) {
		ebp_print_error("sender addr length == %d\n", (int)message.msg_namelen);
		free(buffer);
		return -1;
	}
	found = sender.nl_pid == 0 ?
		netlink_parse_reply(buffer, (size_t)received, (message.msg_flags & MSG_TRUNC) != 0,
				    handle->port_id, first, handle->sequence, &error) : 0;
	free(buffer);
	if (found != 1)
		return -1;
	handle->last_error = error;
	if (error != 0) {
		if (handle->missing_expected && (error == -ENOENT || error == -EINVAL))
			ebp_print_debug("rtnetlink replied: %s\n", strerror(-error));
		else
			ebp_print_error("rtnetlink replied: %s\n", strerror(-error));
		return -1;
	}
	return 0;
}

/* Appends one attribute; refuses one beyond limit. */
static int netlink_attr_put(uint8_t *buffer, size_t limit, uint16_t type, const void *data,
			    size_t size)
{
	struct nlmsghdr *header = (struct nlmsghdr *)buffer;
	struct rtattr *attribute;
	size_t length = RTA_LENGTH(size);

	if (NLMSG_ALIGN(header->nlmsg_len) + RTA_ALIGN(length) > limit) {
		ebp_print_error("attr_put error: message longer than %d\n", (int)limit);
		return -1;
	}
	attribute = (struct rtattr *)(buffer + NLMSG_ALIGN(header->nlmsg_len));
	attribute->rta_type = type;
	attribute->rta_len = (unsigned short)length;
	if (size)
		memcpy(RTA_DATA(attribute), data, size);
	header->nlmsg_len = (uint32_t)(NLMSG_ALIGN(header->nlmsg_len) + RTA_ALIGN(length));
	return 0;
}

static struct tcmsg *netlink_tc_header(uint8_t *buffer, uint16_t type, uint16_t flags)
{
	struct nlmsghdr *header = (struct nlmsghdr *)buffer;

	memset(buffer, 0, NLMSG_LENGTH(sizeof(struct tcmsg)));
	header->nlmsg_len = NLMSG_LENGTH(sizeof(struct tcmsg));
	header->nlmsg_type = type;
	header->nlmsg_flags = (uint16_t)(NLM_F_REQUEST | flags);
	return NLMSG_DATA(header);
}

int netlink_qdisc(uint16_t type, uint16_t flags, const char *interface_name)
{
	uint8_t buffer[NETLINK_BUFFER_SIZE] = {0};
	struct netlink_handle handle;
	struct tcmsg *tc = netlink_tc_header(buffer, type, flags);
	int status;

	tc->tcm_family = AF_UNSPEC;
	tc->tcm_handle = EBP_CLSACT_HANDLE;
	tc->tcm_parent = EBP_CLSACT_PARENT;
	if (!interface_name) {
		ebp_print_error("netlink_qdisc error: NULL parameter\n");
		return -1;
	}
	if (netlink_open(&handle) != 0) {
		ebp_print_error("failed to open netlink\n");
		netlink_close(&handle);
		return -1;
	}
	netlink_attr_put(buffer, NETLINK_BUFFER_SIZE, TCA_KIND, "clsact", sizeof("clsact"));
	tc->tcm_ifindex = (int)if_nametoindex(interface_name);
	if (tc->tcm_ifindex == 0) {
		ebp_print_error("failed to find device %s\n", interface_name);
		netlink_close(&handle);
		return -1;
	}
	status = netlink_talk(&handle, buffer);
	if (status != 0 && !(type == RTM_NEWQDISC && handle.last_error == -EEXIST)) {
		ebp_print_error("error talking to the kernel (rtnetlink_send)\n");
		netlink_close(&handle);
		return -1;
	}
	netlink_close(&handle);
	return 0;
}

int netlink_qdisc_add(const char *interface_name)
{
	return netlink_qdisc(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, interface_name);
}

int netlink_qdisc_del(const char *interface_name)
{
	return netlink_qdisc(RTM_DELQDISC, 0, interface_name);
}

static void netlink_filter_header(uint8_t *buffer, uint16_t type, uint16_t flags, int ifindex)
{
	struct tcmsg *tc = netlink_tc_header(buffer, type, flags);

	tc->tcm_family = AF_UNSPEC;
	tc->tcm_ifindex = ifindex;
	tc->tcm_handle = NETLINK_FILTER_HANDLE;
	tc->tcm_parent = EBP_EGRESS_PARENT;
	tc->tcm_info = (NETLINK_FILTER_PRIORITY << 16) | htons(ETH_P_ALL);
}

int netlink_filter_add_begin(struct netlink_request *request, const char *interface_name)
{
	int ifindex;

	if (!request) {
		ebp_print_error("netlink_filter_add_begin error: NULL parameter\n");
		return -1;
	}
	memset(request, 0, sizeof(*request));
	request->handle.fd = -1;
	ifindex = interface_name ? (int)if_nametoindex(interface_name) : 0;
	/* Replaces a filter of ours that a crash left behind. */
	netlink_filter_header(request->buffer, RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_REPLACE, ifindex);
	if (netlink_open(&request->handle) != 0) {
		ebp_print_error("failed to open netlink\n");
		netlink_close(&request->handle);
		return -1;
	}
	netlink_attr_put(request->buffer, NETLINK_BUFFER_SIZE, TCA_KIND, "bpf", sizeof("bpf"));
	if (ifindex == 0) {
		ebp_print_error("failed to find device %s\n", interface_name ? interface_name : "(null)");
		netlink_close(&request->handle);
		return -1;
	}
	request->nested_offset = NLMSG_ALIGN(((struct nlmsghdr *)request->buffer)->nlmsg_len);
	if (netlink_attr_put(request->buffer, NETLINK_OPTIONS_LIMIT, TCA_OPTIONS, NULL, 0) != 0)
		request->nested_offset = 0;
	return 0;
}

int netlink_filter_add_end(int program_fd, struct netlink_request *request, const char *file_name)
{
	char name[128];
	uint32_t fd = (uint32_t)program_fd, flags = TCA_BPF_FLAG_ACT_DIRECT;
	struct nlmsghdr *header;
	int length, status;

	if (!request || !file_name) {
		ebp_print_error("netlink_filter_add_end error: NULL parameter\n");
		if (request)
			netlink_close(&request->handle);
		return -1;
	}
	length = snprintf(name, sizeof(name), "%s:[.text]", file_name);
	if (length < 0 || length > 127) {
		ebp_print_error("netlink_filter_add_end error: filename too long\n");
		netlink_close(&request->handle);
		return -1;
	}
	netlink_attr_put(request->buffer, NETLINK_OPTIONS_LIMIT, TCA_BPF_FD, &fd, sizeof(fd));
	netlink_attr_put(request->buffer, NETLINK_OPTIONS_LIMIT, TCA_BPF_NAME, name,
			 (size_t)length + 1);
	netlink_attr_put(request->buffer, NETLINK_OPTIONS_LIMIT, TCA_BPF_FLAGS, &flags, sizeof(flags));
	header = (struct nlmsghdr *)request->buffer;
	if (request->nested_offset) {
		struct rtattr *nested = (struct rtattr *)(request->buffer + request->nested_offset);

		nested->rta_len = (unsigned short)(header->nlmsg_len - request->nested_offset);
	}
	status = netlink_talk(&request->handle, request->buffer);
	if (status != 0)
		ebp_print_error("error talking to the kernel (rtnetlink_send)\n");
	netlink_close(&request->handle);
	return status == 0 ? 0 : -1;
}

int netlink_filter_del(const char *interface_name)
{
	uint8_t buffer[NETLINK_BUFFER_SIZE] = {0};
	struct netlink_handle handle;
	int ifindex = interface_name ? (int)if_nametoindex(interface_name) : 0;
	int status;

	if (ifindex == 0) {
		ebp_print_error("failed to find device %s\n", interface_name ? interface_name : "(null)");
		return -1;
	}
	netlink_filter_header(buffer, RTM_DELTFILTER, 0, ifindex);
	netlink_attr_put(buffer, NETLINK_BUFFER_SIZE, TCA_KIND, "bpf", sizeof("bpf"));
	if (netlink_open(&handle) != 0) {
		netlink_close(&handle);
		return -1;
	}
	handle.missing_expected = 1;
	status = netlink_talk(&handle, buffer);
	/* Gone already, or the interface never had a clsact. */
	if (status != 0 && (handle.last_error == -ENOENT || handle.last_error == -EINVAL))
		status = 0;
	netlink_close(&handle);
	return status == 0 ? 0 : -1;
}

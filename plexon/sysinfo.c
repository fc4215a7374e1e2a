#define _GNU_SOURCE
#include "plexon_impl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

int sysinfo_list_add(char ***list, size_t *count, const char *text)
{
	char **grown;
	char *copy;

	for (size_t i = 0; i < *count; i++)
		if (strcmp((*list)[i], text) == 0)
			return 0;
	copy = strdup(text);
	if (copy == NULL)
		return -1;
	grown = plexon_reallocarray(*list, *count + 1, sizeof(**list));
	if (grown == NULL) {
		free(copy);
		return -1;
	}
	grown[(*count)++] = copy;
	*list = grown;
	return 0;
}

static void list_free(char ***list, size_t *count)
{
	for (size_t i = 0; i < *count; i++)
		free((*list)[i]);
	free(*list);
	*list = NULL;
	*count = 0;
}

int sysinfo_parse_os_release(FILE *stream, struct plexon_os_release *os)
{
	static const struct {
		const char *key;
		size_t off;
	} keys[] = {
		{"name", offsetof(struct plexon_os_release, name)},
		{"version", offsetof(struct plexon_os_release, version)},
		{"release_type", offsetof(struct plexon_os_release, release_type)},
		{"id", offsetof(struct plexon_os_release, id)},
		{"version_id", offsetof(struct plexon_os_release, version_id)},
		{"version_codename", offsetof(struct plexon_os_release, version_codename)},
		{"pretty_name", offsetof(struct plexon_os_release, pretty_name)},
	};
	char *line = NULL;
	size_t cap = 0;
	ssize_t n;
	int rc = 0;

	while ((n = getline(&line, &cap, stream)) != -1) {
		char *eq, *value, *end;

		if (line[n - 1] != '\n') {
			pwarnx("bad line");
			continue;
		}
		line[n - 1] = '\0';
		if (line[0] == '\0' || line[0] == '#')
			continue;
		eq = strchr(line, '=');
		if (eq == NULL) {
			pwarnx("bad line, no separator");
			continue;
		}
		*eq = '\0';
		value = eq + 1;
		if (*value == '\0') {
			pwarnx("bad line, no value");
			continue;
		}
		if (*value == '"') {
			value++;
			end = strchr(value, '"');
			if (end == NULL) {
				pwarnx("unterminated line");
				continue;
			}
			*end = '\0';
		}
		for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); i++) {
			char **slot;
			char *copy;

			if (strcasecmp(line, keys[i].key) != 0)
				continue;
			slot = (char **)(void *)((char *)os + keys[i].off);
			copy = strdup(value);
			if (copy == NULL) {
				rc = -1;
				break;
			}
			free(*slot);
			*slot = copy;
			break;
		}
	}
	free(line);
	return rc;
}

static int gather_addresses(struct plexon_sysinfo *si)
{
	struct ifaddrs *ifa, *i;
	int rc = 0;

	if (getifaddrs(&ifa) != 0)
		return -1;
	for (i = ifa; i != NULL; i = i->ifa_next) {
		char text[INET6_ADDRSTRLEN];

		if (i->ifa_addr == NULL)
			continue;
		if (i->ifa_addr->sa_family == AF_INET) {
			const struct sockaddr_in *sin = (const void *)i->ifa_addr;

			if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) != NULL &&
			    sysinfo_list_add(&si->ip_addrs, &si->n_ip_addrs, text) != 0)
				rc = -1;
		} else if (i->ifa_addr->sa_family == AF_INET6) {
			const struct sockaddr_in6 *sin6 = (const void *)i->ifa_addr;

			if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text)) != NULL &&
			    sysinfo_list_add(&si->ip_addrs, &si->n_ip_addrs, text) != 0)
				rc = -1;
		} else if (i->ifa_addr->sa_family == AF_PACKET) {
			const struct sockaddr_ll *ll = (const void *)i->ifa_addr;
			static const unsigned char zero[6];
			char mac[18];

			if (ll->sll_halen != 6 || memcmp(ll->sll_addr, zero, 6) == 0)
				continue;
			snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", ll->sll_addr[0],
				 ll->sll_addr[1], ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4],
				 ll->sll_addr[5]);
			if (sysinfo_list_add(&si->mac_addrs, &si->n_mac_addrs, mac) != 0)
				rc = -1;
		}
	}
	freeifaddrs(ifa);
	return rc;
}

int plexon_sysinfo_init(struct plexon_sysinfo *si)
{
	char host[64];
	char boot[64];
	struct utsname u;
	FILE *f;
	int rc = 0;

	if (gethostname(host, sizeof(host)) == 0) {
		host[sizeof(host) - 1] = '\0';
		si->hostname = strdup(host);
	} else {
		rc = -1;
	}
	{
		ssize_t n = read_file_at(AT_FDCWD, "/proc/sys/kernel/random/boot_id", boot,
					 sizeof(boot));

		/* read_file_at dropped the final newline */
		if (n > 0)
			si->boot_id = strdup(boot);
		else
			rc = -1;
	}
	if (uname(&u) == 0) {
		si->sysname = strdup(u.sysname);
		si->nodename = strdup(u.nodename);
		si->release = strdup(u.release);
		si->version = strdup(u.version);
		si->machine = strdup(u.machine);
	} else {
		rc = -1;
	}
	f = fopen("/etc/os-release", "re");
	if (f == NULL) {
		pwarn("fopen /etc/os-release");
		rc = -1;
	} else {
		if (sysinfo_parse_os_release(f, &si->os) != 0)
			rc = -1;
		fclose(f);
	}
	if (gather_addresses(si) != 0)
		rc = -1;
	return rc;
}

void plexon_sysinfo_free(struct plexon_sysinfo *si)
{
	char **texts[] = {&si->boot_id,    &si->hostname,      &si->sysname,
			  &si->nodename,   &si->release,       &si->version,
			  &si->machine,    &si->os.name,       &si->os.version,
			  &si->os.release_type, &si->os.id,     &si->os.version_id,
			  &si->os.version_codename, &si->os.pretty_name};

	for (size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); i++) {
		free(*texts[i]);
		*texts[i] = NULL;
	}
	list_free(&si->ip_addrs, &si->n_ip_addrs);
	list_free(&si->mac_addrs, &si->n_mac_addrs);
}

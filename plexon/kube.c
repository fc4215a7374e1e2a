/* Kubernetes metadata: length-prefixed JSON messages from plexon-kube-talker's pipe become a
 * tree of pods and a tree of containers, and processes link to their container by the id
 * derived from their cgroup. */
#define _GNU_SOURCE
#include "plexon_impl.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#define POD_OF(l) PLEXON_CONTAINER_OF(l, struct plexon_pod, link)
#define CONTAINER_OF(l) PLEXON_CONTAINER_OF(l, struct plexon_container, link)
#define POD_CONTAINER_OF(l) PLEXON_CONTAINER_OF(l, struct plexon_container, pod_link)
#define LABEL_OF(l) PLEXON_CONTAINER_OF(l, struct plexon_pod_label, link)

uint64_t (*kube_prime_clock)(void);

static uint64_t prime_now(void)
{
	return kube_prime_clock != NULL ? kube_prime_clock() : plexon_clock_ns(CLOCK_BOOTTIME);
}

/* ---- trees ---- */

static int pod_key(const void *key, const struct plexon_tree_link *b)
{
	return strcmp(key, POD_OF(b)->uid);
}

static int pod_cmp(const struct plexon_tree_link *a, const struct plexon_tree_link *b)
{
	return strcmp(POD_OF(a)->uid, POD_OF(b)->uid);
}

static int container_key(const void *key, const struct plexon_tree_link *b)
{
	return strcmp(key, CONTAINER_OF(b)->container_id);
}

static int container_cmp(const struct plexon_tree_link *a, const struct plexon_tree_link *b)
{
	return strcmp(CONTAINER_OF(a)->container_id, CONTAINER_OF(b)->container_id);
}

static int pod_container_cmp(const struct plexon_tree_link *a, const struct plexon_tree_link *b)
{
	return strcmp(POD_CONTAINER_OF(a)->container_id, POD_CONTAINER_OF(b)->container_id);
}

static int label_key(const void *key, const struct plexon_tree_link *b)
{
	return strcmp(key, LABEL_OF(b)->key);
}

static int label_cmp(const struct plexon_tree_link *a, const struct plexon_tree_link *b)
{
	return strcmp(LABEL_OF(a)->key, LABEL_OF(b)->key);
}

/* ---- pods and containers ---- */

struct plexon_pod *plexon_pod_lookup(struct plexon_queue *q, const char *uid)
{
	struct plexon_tree_link *l = tree_find(&q->pods, uid, pod_key);

	if (l == NULL) {
		errno = ESRCH;
		return NULL;
	}
	return POD_OF(l);
}

static char *dup_opt(const char *s, int *failed)
{
	char *d;

	if (s == NULL)
		return NULL;
	d = strdup(s);
	if (d == NULL)
		*failed = 1;
	return d;
}

static void pod_free(struct plexon_pod *pod)
{
	free(pod->name);
	free(pod->pod_namespace);
	free(pod->uid);
	free(pod->phase);
	free(pod);
}

struct plexon_pod *pod_insert(struct plexon_queue *q, const char *uid, const char *name,
			      const char *ns, const char *phase)
{
	struct plexon_pod *pod;
	int failed = 0;

	if (tree_find(&q->pods, uid, pod_key) != NULL) {
		errno = EEXIST;
		return NULL;
	}
	pod = calloc(1, sizeof(*pod));
	if (pod == NULL)
		return NULL;
	pod->gc.gc_type = PLEXON_GC_POD;
	pod->uid = dup_opt(uid, &failed);
	pod->name = dup_opt(name, &failed);
	pod->pod_namespace = dup_opt(ns, &failed);
	pod->phase = dup_opt(phase, &failed);
	if (failed) {
		pod_free(pod);
		errno = ENOMEM;
		return NULL;
	}
	tree_insert(&q->pods, &pod->link, pod_cmp);
	pod->linked = 1;
	return pod;
}

struct plexon_pod *plexon_pod_get(struct plexon_queue *q, const char *uid)
{
	struct plexon_pod *pod = plexon_pod_lookup(q, uid);

	return pod != NULL ? pod : pod_insert(q, uid, NULL, NULL, NULL);
}

struct plexon_container *plexon_container_lookup(struct plexon_queue *q, const char *id)
{
	struct plexon_tree_link *l = tree_find(&q->containers, id, container_key);

	if (l == NULL) {
		errno = ESRCH;
		return NULL;
	}
	return CONTAINER_OF(l);
}

void process_container_unlink(struct plexon_process *p)
{
	struct plexon_container *c = p->container;

	if (c != NULL && p->container_entry.prev != NULL) {
		if (p->container_entry.next != NULL)
			p->container_entry.next->container_entry.prev = p->container_entry.prev;
		else
			c->processes.last = p->container_entry.prev;
		*p->container_entry.prev = p->container_entry.next;
	}
	p->container_entry.next = NULL;
	p->container_entry.prev = NULL;
	p->container = NULL;
}

void process_container_link(struct plexon_queue *q, struct plexon_process *p)
{
	struct plexon_container *c;
	const char *id;

	if (q->pkube == NULL || p->container != NULL)
		return;
	id = process_container_id(p);
	if (id == NULL || (c = plexon_container_lookup(q, id)) == NULL)
		return;
	p->container = c;
	p->container_entry.next = NULL;
	p->container_entry.prev = c->processes.last;
	*c->processes.last = p;
	c->processes.last = &p->container_entry.next;
}

void container_delete(struct plexon_queue *q, struct plexon_container *c)
{
	struct plexon_process *p, *next;

	if (c->linked)
		tree_remove(&q->containers, &c->link);
	if (c->in_pod && c->pod != NULL)
		tree_remove(&c->pod->containers, &c->pod_link);
	gc_unlink(q, &c->gc);
	for (p = c->processes.first; p != NULL; p = next) {
		next = p->container_entry.next;
		p->container = NULL;
		p->container_entry.next = NULL;
		p->container_entry.prev = NULL;
	}
	free(c->container_id);
	free(c->name);
	free(c->image);
	free(c->image_id);
	free(c->image_name);
	free(c->image_tag);
	free(c->image_hash);
	free(c);
}

static struct plexon_container *container_new(struct plexon_queue *q, const char *id)
{
	struct plexon_container *c = calloc(1, sizeof(*c));

	if (c == NULL)
		return NULL;
	c->gc.gc_type = PLEXON_GC_CONTAINER;
	c->processes.last = &c->processes.first;
	c->container_id = strdup(id);
	if (c->container_id == NULL) {
		free(c);
		return NULL;
	}
	if (tree_insert(&q->containers, &c->link, container_cmp) != NULL) {
		free(c->container_id);
		free(c);
		errno = EEXIST;
		return NULL;
	}
	c->linked = 1;
	return c;
}

static int container_attach(struct plexon_container *c, struct plexon_pod *pod)
{
	if (tree_insert(&pod->containers, &c->pod_link, pod_container_cmp) != NULL) {
		errno = EEXIST;
		return -1;
	}
	c->pod = pod;
	c->in_pod = 1;
	return 0;
}

struct plexon_container *container_link(struct plexon_queue *q, const char *id,
					const char *pod_uid)
{
	struct plexon_pod *pod = NULL;
	struct plexon_container *c;

	if (pod_uid != NULL && (pod = plexon_pod_lookup(q, pod_uid)) == NULL)
		return NULL;
	c = plexon_container_lookup(q, id);
	if (c != NULL) {
		if (pod == NULL || c->pod == pod)
			return c;
		if (c->pod != NULL || container_attach(c, pod) != 0) {
			errno = EEXIST;
			return NULL;
		}
		return c;
	}
	c = container_new(q, id);
	if (c == NULL)
		return NULL;
	if (pod != NULL && container_attach(c, pod) != 0) {
		container_delete(q, c);
		errno = EEXIST;
		return NULL;
	}
	return c;
}

struct plexon_container *container_insert(struct plexon_queue *q, const char *id,
					  const char *pod_uid, const char *name,
					  const char *image)
{
	struct plexon_container *c;
	int failed = 0;

	if (tree_find(&q->containers, id, container_key) != NULL) {
		errno = EEXIST;
		return NULL;
	}
	c = container_link(q, id, pod_uid);
	if (c == NULL)
		return NULL;
	c->name = dup_opt(name, &failed);
	c->image = dup_opt(image, &failed);
	if (failed) {
		container_delete(q, c);
		errno = ENOMEM;
		return NULL;
	}
	return c;
}

static void labels_free(struct plexon_pod *pod)
{
	struct plexon_tree_link *l;

	while ((l = pod->labels.root) != NULL) {
		struct plexon_pod_label *label = LABEL_OF(l);

		tree_remove(&pod->labels, l);
		free(label->key);
		free(label->value);
		free(label);
	}
}

int pod_delete(struct plexon_queue *q, struct plexon_pod *pod)
{
	struct plexon_tree_link *l;
	int n = 0;

	if (pod->linked) {
		tree_remove(&q->pods, &pod->link);
		pod->linked = 0;
	}
	gc_unlink(q, &pod->gc);
	labels_free(pod);
	while ((l = pod->containers.root) != NULL) {
		struct plexon_container *c = POD_CONTAINER_OF(l);

		if (c->pod != pod) {
			pwarnx("BUG: corrupted pod<>container, leaking data");
			return n;
		}
		container_delete(q, c);
		n++;
	}
	pod_free(pod);
	return n;
}

int pod_schedule_gc(struct plexon_queue *q, const char *uid)
{
	struct plexon_pod *pod = plexon_pod_lookup(q, uid);

	if (pod == NULL)
		return -1;
	gc_schedule(q, &pod->gc, queue_now(q));
	return 0;
}

int container_schedule_gc(struct plexon_queue *q, const char *id)
{
	struct plexon_container *c = plexon_container_lookup(q, id);

	if (c == NULL)
		return -1;
	gc_schedule(q, &c->gc, queue_now(q));
	return 0;
}

/* ---- messages ---- */

static const char *json_string(const cJSON *obj, const char *name)
{
	const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);

	return cJSON_IsString(v) ? v->valuestring : NULL;
}

/* The string member NAME of OBJ, or null after logging MSG. */
static const char *required_string(const cJSON *obj, const char *name, const char *msg)
{
	const char *s = json_string(obj, name);

	if (s == NULL)
		pwarnx("%s", msg);
	return s;
}

static int replace_text(char **dst, const char *src)
{
	char *d = strdup(src);

	if (d == NULL)
		return -1;
	free(*dst);
	*dst = d;
	return 0;
}

static void pod_addresses(struct plexon_pod *pod, const cJSON *status)
{
	const cJSON *ips = cJSON_GetObjectItemCaseSensitive(status, "podIPs"), *entry;
	int stored = 0;

	cJSON_ArrayForEach(entry, ips)
	{
		const char *ip = json_string(entry, "ip");
		struct plexon_pod_addr *slot;
		uint8_t addr[16];
		uint32_t af;

		if (stored == 2)
			break;
		if (ip == NULL)
			continue;
		if (inet_pton(AF_INET, ip, addr) == 1) {
			af = AF_INET;
			slot = &pod->addr4;
		} else if (inet_pton(AF_INET6, ip, addr) == 1) {
			af = AF_INET6;
			slot = &pod->addr6;
		} else {
			continue;
		}
		slot->af = af;
		memcpy(slot->addr, addr, sizeof(addr));
		plexon_strlcpy(slot->text, ip, sizeof(slot->text));
		stored++;
	}
}

static void pod_labels(struct plexon_pod *pod, const cJSON *metadata)
{
	const cJSON *labels = cJSON_GetObjectItemCaseSensitive(metadata, "labels"), *item;
	struct plexon_tree_link *l, *next;

	cJSON_ArrayForEach(item, labels)
	{
		struct plexon_pod_label *label;

		if (!cJSON_IsString(item) || item->string == NULL) {
			pwarnx("bad label");
			continue;
		}
		l = tree_find(&pod->labels, item->string, label_key);
		if (l != NULL) {
			label = LABEL_OF(l);
			label->seen = 1;
			if (strcmp(label->value, item->valuestring) != 0 &&
			    replace_text(&label->value, item->valuestring) != 0)
				pwarn("label value");
			continue;
		}
		label = calloc(1, sizeof(*label));
		if (label == NULL || (label->key = strdup(item->string)) == NULL ||
		    (label->value = strdup(item->valuestring)) == NULL) {
			if (label != NULL) {
				free(label->key);
				free(label);
			}
			pwarn("label");
			continue;
		}
		label->seen = 1;
		tree_insert(&pod->labels, &label->link, label_cmp);
	}
	for (l = tree_min(&pod->labels); l != NULL; l = next) {
		struct plexon_pod_label *label = LABEL_OF(l);

		next = tree_next(l);
		if (label->seen) {
			label->seen = 0;
			continue;
		}
		tree_remove(&pod->labels, l);
		free(label->key);
		free(label->value);
		free(label);
	}
}

/* Where SEP stands in the text after the last '/' of S, when it is followed by at least one
 * character; null without a '/'. */
static const char *after_sep(const char *s, char sep)
{
	const char *slash = strrchr(s, '/'), *at;

	if (slash == NULL)
		return NULL;
	at = strchr(slash + 1, sep);
	return at != NULL && at[1] != '\0' ? at : NULL;
}

static void container_images(struct plexon_container *c, const char *image, const char *image_id)
{
	const char *slash = strrchr(image, '/'), *colon, *at;
	int failed = 0;

	c->image_id = strdup(image_id);
	if (c->image_id == NULL)
		failed = 1;
	if ((colon = after_sep(image, ':')) != NULL) {
		c->image_name = strndup(slash + 1, (size_t)(colon - slash - 1));
		c->image_tag = strdup(colon + 1);
		failed |= c->image_name == NULL || c->image_tag == NULL;
	}
	if ((at = after_sep(image_id, '@')) != NULL) {
		c->image_hash = strdup(at + 1);
		failed |= c->image_hash == NULL;
	}
	if (failed) {
		free(c->image_id);
		free(c->image_name);
		free(c->image_tag);
		free(c->image_hash);
		c->image_id = c->image_name = c->image_tag = c->image_hash = NULL;
	}
}

static int container_status(struct plexon_queue *q, struct plexon_pod *pod, const cJSON *st)
{
	const char *name = json_string(st, "name"), *image = json_string(st, "image");
	const char *image_id = json_string(st, "imageID"), *cid = json_string(st, "containerID");
	const cJSON *state = cJSON_GetObjectItemCaseSensitive(st, "state");
	const cJSON *id_item = cJSON_GetObjectItemCaseSensitive(st, "containerID");
	struct plexon_container *c;
	const char *bad = NULL;
	int failed = 0;

	if (cJSON_IsObject(state) && cJSON_HasObjectItem(state, "waiting") && id_item == NULL)
		return 0;
	if (name == NULL)
		bad = "bad container name, ignoring";
	else if (image == NULL)
		bad = "bad image name, ignoring";
	else if (image_id == NULL)
		bad = "bad imageID, ignoring";
	else if (!cJSON_IsObject(state))
		bad = "bad container state, ignoring";
	else if (cid == NULL)
		bad = "bad containerID, ignoring";
	else if (!cJSON_HasObjectItem(state, "waiting") && !cJSON_HasObjectItem(state, "running") &&
		 !cJSON_HasObjectItem(state, "terminated"))
		bad = "unknown container state, ignoring";
	if (bad != NULL) {
		pwarnx("%s", bad);
		return -1;
	}
	c = container_link(q, cid, pod->uid);
	if (c == NULL) {
		if (errno == EEXIST)
			pwarnx("container %s already belongs to another pod", cid);
		return -1;
	}
	if (c->name == NULL)
		c->name = dup_opt(name, &failed);
	if (c->image == NULL)
		c->image = dup_opt(image, &failed);
	if (c->image_id == NULL)
		container_images(c, image, image_id);
	return failed ? -1 : 0;
}

int kube_handle_pod(struct plexon_queue *q, const cJSON *obj)
{
	const cJSON *metadata = cJSON_GetObjectItemCaseSensitive(obj, "metadata");
	const cJSON *spec = cJSON_GetObjectItemCaseSensitive(obj, "spec");
	const cJSON *status = cJSON_GetObjectItemCaseSensitive(obj, "status");
	const cJSON *statuses, *deletion, *st;
	const char *name, *ns, *uid, *phase;
	struct plexon_pod *pod;

	if (!cJSON_IsObject(metadata)) {
		pwarnx("bad metadata");
		return -1;
	}
	if ((name = required_string(metadata, "name", "bad name")) == NULL ||
	    (ns = required_string(metadata, "namespace", "bad namespace")) == NULL ||
	    (uid = required_string(metadata, "uid", "bad uid")) == NULL)
		return -1;
	if (!cJSON_IsObject(spec)) {
		pwarnx("bad spec");
		return -1;
	}
	if (!cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(spec, "containers"))) {
		pwarnx("bad containers");
		return -1;
	}
	if (!cJSON_IsObject(status)) {
		pwarnx("bad status");
		return -1;
	}
	if ((phase = required_string(status, "phase", "bad phase")) == NULL)
		return -1;
	deletion = cJSON_GetObjectItemCaseSensitive(metadata, "deletionTimestamp");
	if (deletion != NULL) {
		if (!cJSON_IsString(deletion)) {
			pwarnx("bad deletionTimestamp");
			return -1;
		}
		if (strcmp(phase, "Succeeded") == 0 && (pod = plexon_pod_lookup(q, uid)) != NULL)
			gc_schedule(q, &pod->gc, queue_now(q));
		return 0;
	}
	statuses = cJSON_GetObjectItemCaseSensitive(status, "containerStatuses");
	if (statuses == NULL)
		return 0;
	if (!cJSON_IsArray(statuses)) {
		pwarnx("bad containerStatuses");
		return -1;
	}
	pod = plexon_pod_lookup(q, uid);
	if (pod == NULL && (pod = pod_insert(q, uid, name, ns, NULL)) == NULL)
		return -1;
	if ((pod->name == NULL && replace_text(&pod->name, name) != 0) ||
	    (pod->pod_namespace == NULL && replace_text(&pod->pod_namespace, ns) != 0) ||
	    replace_text(&pod->phase, phase) != 0)
		return -1;
	pod_addresses(pod, status);
	pod_labels(pod, metadata);
	cJSON_ArrayForEach(st, statuses)
	{
		if (container_status(q, pod, st) != 0)
			pwarnx("kube_handle_containers failed");
	}
	return 0;
}

static void set_opt_text(char **dst, const char *src)
{
	if (src != NULL && replace_text(dst, src) != 0)
		pwarn("strdup");
}

static const char *label_or(const cJSON *labels, const char *a, const char *b)
{
	const char *v = json_string(labels, a);

	return v != NULL ? v : json_string(labels, b);
}

static int kube_handle_node(struct plexon_kube *k, const cJSON *obj)
{
	const cJSON *metadata = cJSON_GetObjectItemCaseSensitive(obj, "metadata"), *labels;
	const char *name, *uid, *provider;

	if (k->node_name != NULL)
		return 0;
	if (!cJSON_IsObject(metadata)) {
		pwarnx("bad metadata");
		return -1;
	}
	if ((name = required_string(metadata, "name", "bad name")) == NULL ||
	    (uid = required_string(metadata, "uid", "bad uid")) == NULL)
		return -1;
	set_opt_text(&k->node_name, name);
	set_opt_text(&k->node_uid, uid);
	labels = cJSON_GetObjectItemCaseSensitive(metadata, "labels");
	set_opt_text(&k->zone, label_or(labels, "topology.kubernetes.io/zone",
					"failure-domain.beta.kubernetes.io/zone"));
	set_opt_text(&k->region, label_or(labels, "topology.kubernetes.io/region",
					  "failure-domain.beta.kubernetes.io/region"));
	provider = json_string(cJSON_GetObjectItemCaseSensitive(obj, "spec"), "providerID");
	if (provider != NULL) {
		const char *sep = strstr(provider, "://"), *slash;

		if (sep != NULL) {
			char *p = strndup(provider, (size_t)(sep - provider));

			if (p != NULL && strcmp(p, "gce") == 0) {
				free(p);
				p = strdup("gcp");
			}
			free(k->cloud_provider);
			k->cloud_provider = p;
			slash = strchr(sep + 3, '/');
			if (slash != NULL) {
				free(k->cloud_project);
				k->cloud_project = strndup(sep + 3, (size_t)(slash - sep - 3));
			}
		}
	}
	return 0;
}

static void kube_handle_gcp(struct plexon_kube *k, const cJSON *obj)
{
	const cJSON *attrs = cJSON_GetObjectItemCaseSensitive(
		cJSON_GetObjectItemCaseSensitive(obj, "instance"), "attributes");
	const cJSON *num = cJSON_GetObjectItemCaseSensitive(
		cJSON_GetObjectItemCaseSensitive(obj, "project"), "numericProjectId");

	set_opt_text(&k->cluster_name, json_string(attrs, "cluster-name"));
	set_opt_text(&k->cluster_uid, json_string(attrs, "cluster-uid"));
	if (cJSON_IsNumber(num)) {
		char text[32];

		snprintf(text, sizeof(text), "%.0f", num->valuedouble);
		set_opt_text(&k->numeric_project_id, text);
	}
}

static void kube_dispatch(struct plexon_queue *q, const char *json, uint32_t len)
{
	struct plexon_kube *k = q->pkube;
	cJSON *obj = cJSON_ParseWithLength(json, len);
	const char *kind;

	if (obj == NULL) {
		pwarnx("can't create json of event (len=%d)", (int)len);
		return;
	}
	kind = json_string(obj, "kind");
	if (kind == NULL)
		pwarnx("invalid object kind");
	else if (strcmp(kind, "Pod") == 0)
		kube_handle_pod(q, obj);
	else if (strcmp(kind, "Node") == 0)
		kube_handle_node(k, obj);
	else if (strcmp(kind, "GcpMeta") == 0)
		kube_handle_gcp(k, obj);
	else if (strcmp(kind, "ClusterVersion") == 0)
		set_opt_text(&k->cluster_version, json_string(obj, "version"));
	else
		pwarnx("unhandled object kind %s", kind);
	cJSON_Delete(obj);
}

void kube_stop(struct plexon_queue *q)
{
	struct plexon_kube *k = q->pkube;

	if (k == NULL || k->fd == -1)
		return;
	if (q->epollfd != -1 && epoll_ctl(q->epollfd, EPOLL_CTL_DEL, k->fd, NULL) != 0)
		pwarn("can't unregister pkube->fd");
	k->fd = -1;
}

/* Parses the complete messages in the buffer; 0, or -1 after stopping the state. */
static int kube_parse(struct plexon_queue *q)
{
	struct plexon_kube *k = q->pkube;

	while (k->fill - k->consumed >= 4) {
		uint32_t len;

		memcpy(&len, k->buf + k->consumed, sizeof(len));
		if (len > k->capacity - 4) {
			pwarnx("BUG: kube msg too long, got %d, maximum is %ld, kubernetes events will "
			       "stop",
			       (int)len, (long)(k->capacity - 4));
			kube_stop(q);
			return -1;
		}
		if (k->fill - k->consumed - 4 < len) {
			if (k->consumed > 0) {
				memmove(k->buf, k->buf + k->consumed, k->fill - k->consumed);
				k->fill -= k->consumed;
				k->consumed = 0;
			}
			return 0;
		}
		k->consumed += 4;
		{
			const char *json = k->buf + k->consumed;

			k->consumed += len;
			kube_dispatch(q, json, len);
		}
		if (k->consumed == k->fill)
			k->consumed = k->fill = 0;
	}
	return 0;
}

void kube_read_events(struct plexon_queue *q, uint64_t now)
{
	struct plexon_kube *k = q->pkube;
	ssize_t n;

	if (k == NULL || k->fd == -1)
		return;
	if (!k->readable && now - k->last_read < 10000000ull)
		return;
	if (k->fill == k->capacity) {
		pwarnx("BUG: no more space in buffer, kubernetes events will stop");
		kube_stop(q);
		return;
	}
	do
		n = read(k->fd, k->buf + k->fill, k->capacity - k->fill);
	while (n < 0 && errno == EINTR);
	k->last_read = now;
	k->readable = 0;
	if (n < 0) {
		if (errno == EAGAIN)
			return;
		pwarn("unexpected error reading kube pipe, kubernetes events will stop");
		kube_stop(q);
		return;
	}
	if (n == 0) {
		pwarnx("unexpected EOF from kubefd pipe, kubernetes events will stop");
		kube_stop(q);
		return;
	}
	k->fill += (size_t)n;
	kube_parse(q);
}

static int kube_prime(struct plexon_queue *q)
{
	struct plexon_kube *k = q->pkube;
	uint64_t deadline = prime_now() + 3000000000ull;

	pwarnx("priming kube events...");
	while (k->fd != -1 && prime_now() < deadline) {
		struct pollfd pfd = {k->fd, POLLIN, 0};
		int rc = poll(&pfd, 1, 25);

		if (rc < 0) {
			if (errno == EINTR)
				continue;
			pwarn("poll");
			return -1;
		}
		if (rc > 0) {
			k->readable = 1;
			kube_read_events(q, prime_now());
		}
	}
	if (k->node_name == NULL) {
		errno = EREMOTEIO;
		pwarnx("no node received by plexon-kube-talker");
		return -1;
	}
	return 0;
}

size_t kube_feed(struct plexon_queue *q, const void *data, size_t len)
{
	struct plexon_kube *k = q->pkube;
	size_t room = k->capacity - k->fill, n = len < room ? len : room;

	memcpy(k->buf + k->fill, data, n);
	k->fill += n;
	kube_parse(q);
	return n;
}

int kube_open(struct plexon_queue *q, int fd, const char **what)
{
	struct plexon_kube *k;
	int flags;

	k = calloc(1, sizeof(*k));
	if (k == NULL) {
		*what = "can't allocate pkube";
		return -1;
	}
	k->fd = -1;
	q->pkube = k;
	flags = fcntl(fd, F_GETFL);
	if (flags == -1) {
		*what = "can't get kubefd flags";
		return -1;
	}
	if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
		*what = "can't set kubefd to nonblocking";
		return -1;
	}
	k->capacity = PLEXON_KUBE_BUFFER;
	k->buf = malloc(k->capacity);
	if (k->buf == NULL) {
		*what = "can't allocate pkube buffer";
		return -1;
	}
	if (queue_epoll_add(q, fd) != 0) {
		*what = "can't add kube fd to epoll";
		return -1;
	}
	k->fd = fd;
	if (kube_prime(q) != 0) {
		*what = "can't prime kubernetes metadata";
		return -1;
	}
	return 0;
}

void kube_free(struct plexon_queue *q)
{
	struct plexon_kube *k = q->pkube;
	struct plexon_tree_link *l;

	while ((l = q->pods.root) != NULL) {
		struct plexon_pod *pod = POD_OF(l);

		if (pod_delete(q, pod) < 0 || q->pods.root == l)
			break;
	}
	while ((l = q->containers.root) != NULL)
		container_delete(q, CONTAINER_OF(l));
	if (k == NULL)
		return;
	kube_stop(q);
	free(k->buf);
	free(k->node_name);
	free(k->node_uid);
	free(k->zone);
	free(k->region);
	free(k->cloud_provider);
	free(k->cloud_project);
	free(k->numeric_project_id);
	free(k->cluster_name);
	free(k->cluster_uid);
	free(k->cluster_version);
	free(k);
	q->pkube = NULL;
}

/* ---- the helper program ---- */

static const char *const helper_dirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
					  "/usr/bin",	     "/sbin",	       "/bin"};

#define KUBE_HELPER_DIRS (sizeof(helper_dirs) / sizeof(helper_dirs[0]))

/* Everything the child needs is made before the fork: between fork and exec only
 * async-signal-safe calls run, since another thread may hold the allocator's or stdio's lock. */
struct kube_child_plan {
	char paths[KUBE_HELPER_DIRS][64];
	char prefix[96];
	int verbose;
	long max_fd;
};

static void kube_child_write(const char *text)
{
	size_t len = strlen(text);

	while (len > 0) {
		ssize_t n = write(STDERR_FILENO, text, len);

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		text += n;
		len -= (size_t)n;
	}
}

/* The library's warning form, with the error's number in place of its text. */
static void kube_child_say(const struct kube_child_plan *plan, const char *msg, int err)
{
	char number[24];
	size_t at = sizeof(number);
	unsigned int value = err < 0 ? 0u : (unsigned int)err;

	if (!plan->verbose)
		return;
	kube_child_write(plan->prefix);
	kube_child_write(msg);
	if (err != 0) {
		number[--at] = '\0';
		do {
			number[--at] = (char)('0' + value % 10);
			value /= 10;
		} while (value != 0 && at > 0);
		kube_child_write(": errno ");
		kube_child_write(&number[at]);
	}
	kube_child_write("\n");
}

static int kube_child_close_from(const struct kube_child_plan *plan, int first)
{
	if (syscall(SYS_close_range, (unsigned int)first, ~0u, 0u) == 0)
		return 0;
	for (long fd = first; fd < plan->max_fd; fd++)
		close((int)fd);
	return 0;
}

static void kube_child_plan_make(struct kube_child_plan *plan)
{
	struct rlimit rl;

	memset(plan, 0, sizeof(*plan));
	for (size_t i = 0; i < KUBE_HELPER_DIRS; i++)
		snprintf(plan->paths[i], sizeof(plan->paths[i]), "%s/plexon-kube-talker",
			 helper_dirs[i]);
	snprintf(plan->prefix, sizeof(plan->prefix), "%s: plexon_start_kube_talker: ",
		 program_invocation_short_name);
	plan->verbose = plexon_verbosity() >= 1;
	plan->max_fd = 1024;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
	    rl.rlim_cur < (rlim_t)INT_MAX)
		plan->max_fd = (long)rl.rlim_cur;
}

int plexon_start_kube_talker(const char *kubeconfig, pid_t *pid)
{
	int fds[2];
	pid_t child;
	struct kube_child_plan plan;

	if (pid != NULL)
		*pid = -1;
	if (kubeconfig == NULL || pid == NULL) {
		errno = EINVAL;
		return -1;
	}
	kube_child_plan_make(&plan);
	if (pipe2(fds, O_CLOEXEC) != 0)
		return -1;
	child = fork();
	if (child < 0) {
		int saved = errno;

		close(fds[0]);
		close(fds[1]);
		errno = saved;
		return -1;
	}
	if (child == 0) {
		char *const argv[] = {"plexon-kube-talker", "-m", "-K", (char *)kubeconfig, NULL};
		int err;

		close(fds[0]);
		if (dup2(fds[1], STDOUT_FILENO) == -1) {
			kube_child_say(&plan, "dup2", errno);
			_exit(1);
		}
		if (kube_child_close_from(&plan, 3) != 0) {
			kube_child_say(&plan, "pclosefrom", errno);
			kube_child_say(&plan, "not closing child descriptors", 0);
		}
		err = ENOENT;
		for (size_t i = 0; i < KUBE_HELPER_DIRS; i++) {
			execve(plan.paths[i], argv, environ);
			if (errno != ENOENT)
				err = errno;
		}
		kube_child_say(&plan, "execlp plexon-kube-talker", err);
		_exit(1);
	}
	close(fds[1]);
	*pid = child;
	return fds[0];
}

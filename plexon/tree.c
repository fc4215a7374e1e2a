/* Red-black tree with the colour in the low bit of the parent pointer. */
#include "plexon_impl.h"

#define RED 1u

typedef struct plexon_tree_link link_t;

static link_t *parent_of(const link_t *n)
{
	return (link_t *)(n->parent & ~(uintptr_t)3);
}

static int is_red(const link_t *n)
{
	return n != NULL && (n->parent & RED) != 0;
}

static void set_parent(link_t *n, link_t *p)
{
	n->parent = (uintptr_t)p | (n->parent & 3);
}

static void set_red(link_t *n)
{
	n->parent |= RED;
}

static void set_black(link_t *n)
{
	n->parent &= ~(uintptr_t)RED;
}

static void copy_colour(link_t *dst, const link_t *src)
{
	dst->parent = (dst->parent & ~(uintptr_t)3) | (src->parent & 3);
}

/* Direction 0 is left, 1 is right: one body serves both mirror cases of the balancing. */
static link_t **kid(link_t *n, int dir)
{
	return dir ? &n->right : &n->left;
}

static void replace_child(struct plexon_tree *t, link_t *parent, link_t *old, link_t *new_)
{
	if (parent == NULL)
		t->root = new_;
	else if (parent->left == old)
		parent->left = new_;
	else
		parent->right = new_;
}

/* Lifts the child on side !dir of x into x's place; x goes down on side dir. */
static void rotate(struct plexon_tree *t, link_t *x, int dir)
{
	link_t *y = *kid(x, !dir);
	link_t *p = parent_of(x);
	link_t *inner = *kid(y, dir);

	*kid(x, !dir) = inner;
	if (inner != NULL)
		set_parent(inner, x);
	set_parent(y, p);
	replace_child(t, p, x, y);
	*kid(y, dir) = x;
	set_parent(x, y);
}

static void insert_fixup(struct plexon_tree *t, link_t *n)
{
	link_t *p;

	while ((p = parent_of(n)) != NULL && is_red(p)) {
		link_t *g = parent_of(p);
		int dir = p == g->right; /* side of the parent under the grandparent */
		link_t *u = *kid(g, !dir);

		if (is_red(u)) {
			set_black(p);
			set_black(u);
			set_red(g);
			n = g;
			continue;
		}
		if (n == *kid(p, !dir)) {
			rotate(t, p, dir);
			n = p;
			p = parent_of(n);
		}
		set_black(p);
		set_red(g);
		rotate(t, g, !dir);
	}
	set_black(t->root);
}

static void attach(struct plexon_tree *t, link_t *parent, link_t **slot, link_t *n)
{
	n->parent = (uintptr_t)parent | RED;
	n->left = n->right = NULL;
	*slot = n;
	insert_fixup(t, n);
}

link_t *tree_insert(struct plexon_tree *t, link_t *n, tree_cmp_fn cmp)
{
	link_t **slot = &t->root;
	link_t *parent = NULL;

	while (*slot != NULL) {
		int c = cmp(n, *slot);

		parent = *slot;
		if (c < 0)
			slot = &parent->left;
		else if (c > 0)
			slot = &parent->right;
		else
			return parent;
	}
	attach(t, parent, slot, n);
	return NULL;
}

void tree_insert_after(struct plexon_tree *t, link_t *pos, link_t *n)
{
	if (pos == NULL) {
		attach(t, NULL, &t->root, n);
		return;
	}
	if (pos->right == NULL) {
		attach(t, pos, &pos->right, n);
		return;
	}
	pos = pos->right;
	while (pos->left != NULL)
		pos = pos->left;
	attach(t, pos, &pos->left, n);
}

void tree_insert_before(struct plexon_tree *t, link_t *pos, link_t *n)
{
	if (pos == NULL) {
		attach(t, NULL, &t->root, n);
		return;
	}
	if (pos->left == NULL) {
		attach(t, pos, &pos->left, n);
		return;
	}
	pos = pos->left;
	while (pos->right != NULL)
		pos = pos->right;
	attach(t, pos, &pos->right, n);
}

link_t *tree_reinsert(struct plexon_tree *t, link_t *n, tree_cmp_fn cmp)
{
	link_t *prev = tree_prev(n);
	link_t *next = tree_next(n);

	if ((prev == NULL || cmp(prev, n) < 0) && (next == NULL || cmp(n, next) < 0))
		return NULL;
	tree_remove(t, n);
	return tree_insert(t, n, cmp);
}

static void remove_fixup(struct plexon_tree *t, link_t *x, link_t *parent)
{
	while (x != t->root && !is_red(x)) {
		int dir = x == parent->right; /* side of x under its parent */
		link_t *w = *kid(parent, !dir);

		if (is_red(w)) {
			set_black(w);
			set_red(parent);
			rotate(t, parent, dir);
			w = *kid(parent, !dir);
		}
		if (!is_red(w->left) && !is_red(w->right)) {
			set_red(w);
			x = parent;
			parent = parent_of(x);
			continue;
		}
		if (!is_red(*kid(w, !dir))) {
			set_black(*kid(w, dir));
			set_red(w);
			rotate(t, w, !dir);
			w = *kid(parent, !dir);
		}
		copy_colour(w, parent);
		set_black(parent);
		set_black(*kid(w, !dir));
		rotate(t, parent, dir);
		x = t->root;
	}
	if (x != NULL)
		set_black(x);
}

void tree_remove(struct plexon_tree *t, link_t *z)
{
	link_t *x, *xparent;
	int removed_red;

	if (z->left == NULL || z->right == NULL) {
		x = z->left != NULL ? z->left : z->right;
		xparent = parent_of(z);
		removed_red = is_red(z);
		if (x != NULL)
			set_parent(x, xparent);
		replace_child(t, xparent, z, x);
	} else {
		link_t *y = z->right;

		while (y->left != NULL)
			y = y->left;
		removed_red = is_red(y);
		x = y->right;
		if (parent_of(y) == z) {
			xparent = y;
		} else {
			xparent = parent_of(y);
			xparent->left = x;
			if (x != NULL)
				set_parent(x, xparent);
			y->right = z->right;
			set_parent(z->right, y);
		}
		y->left = z->left;
		set_parent(z->left, y);
		replace_child(t, parent_of(z), z, y);
		set_parent(y, parent_of(z));
		copy_colour(y, z);
	}
	if (!removed_red)
		remove_fixup(t, x, xparent);
	z->parent = 0;
	z->left = z->right = NULL;
}

link_t *tree_find(const struct plexon_tree *t, const void *key, tree_key_fn cmp)
{
	link_t *n = t->root;

	while (n != NULL) {
		int c = cmp(key, n);

		if (c == 0)
			return n;
		n = c < 0 ? n->left : n->right;
	}
	return NULL;
}

link_t *tree_nfind(const struct plexon_tree *t, const void *key, tree_key_fn cmp)
{
	link_t *n = t->root, *best = NULL;

	while (n != NULL) {
		int c = cmp(key, n);

		if (c == 0)
			return n;
		if (c < 0) {
			best = n;
			n = n->left;
		} else {
			n = n->right;
		}
	}
	return best;
}

link_t *tree_min(const struct plexon_tree *t)
{
	link_t *n = t->root;

	if (n == NULL)
		return NULL;
	while (n->left != NULL)
		n = n->left;
	return n;
}

link_t *tree_max(const struct plexon_tree *t)
{
	link_t *n = t->root;

	if (n == NULL)
		return NULL;
	while (n->right != NULL)
		n = n->right;
	return n;
}

link_t *tree_next(const link_t *n)
{
	link_t *p;

	if (n->right != NULL) {
		n = n->right;
		while (n->left != NULL)
			n = n->left;
		return (link_t *)n;
	}
	while ((p = parent_of(n)) != NULL && p->right == n)
		n = p;
	return p;
}

link_t *tree_prev(const link_t *n)
{
	link_t *p;

	if (n->left != NULL) {
		n = n->left;
		while (n->right != NULL)
			n = n->right;
		return (link_t *)n;
	}
	while ((p = parent_of(n)) != NULL && p->left == n)
		n = p;
	return p;
}

/* Black height of the subtree, or -1 when an invariant is broken. */
static int check_node(const link_t *n, const link_t *parent, tree_cmp_fn cmp)
{
	int lh, rh;

	if (n == NULL)
		return 1;
	if (parent_of(n) != parent)
		return -1;
	if (is_red(n) && (is_red(n->left) || is_red(n->right)))
		return -1;
	if (n->left != NULL && cmp(n->left, n) >= 0)
		return -1;
	if (n->right != NULL && cmp(n, n->right) >= 0)
		return -1;
	lh = check_node(n->left, n, cmp);
	rh = check_node(n->right, n, cmp);
	if (lh < 0 || rh < 0 || lh != rh)
		return -1;
	return lh + (is_red(n) ? 0 : 1);
}

int tree_check(const struct plexon_tree *t, tree_cmp_fn cmp)
{
	const link_t *prev = NULL;

	if (is_red(t->root))
		return -1;
	if (check_node(t->root, NULL, cmp) < 0)
		return -1;
	for (const link_t *n = tree_min(t); n != NULL; n = tree_next(n)) {
		if (prev != NULL && cmp(prev, n) >= 0)
			return -1;
		prev = n;
	}
	return 0;
}

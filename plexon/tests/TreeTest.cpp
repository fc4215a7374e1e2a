#include "plexon_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

struct Node {
  plexon_tree_link link;
  int key;
};

Node *Of(plexon_tree_link *l) {
  return PLEXON_CONTAINER_OF(l, Node, link);
}

int Cmp(const plexon_tree_link *a, const plexon_tree_link *b) {
  int ka = PLEXON_CONTAINER_OF(a, Node, link)->key, kb = PLEXON_CONTAINER_OF(b, Node, link)->key;
  return ka < kb ? -1 : ka > kb;
}

int Key(const void *key, const plexon_tree_link *b) {
  int ka = *static_cast<const int *>(key), kb = PLEXON_CONTAINER_OF(b, Node, link)->key;
  return ka < kb ? -1 : ka > kb;
}

std::vector<int> Keys(const plexon_tree &t) {
  std::vector<int> out;
  for (plexon_tree_link *l = tree_min(&t); l != nullptr; l = tree_next(l))
    out.push_back(Of(l)->key);
  return out;
}

TEST(TreeTest, RandomInsertsAndRemovalsKeepOrderAndBalance) {
  std::mt19937 rng(7);
  std::vector<Node> nodes(2000);
  std::set<int> model;
  plexon_tree t{nullptr};
  for (size_t i = 0; i < nodes.size(); i++) {
    nodes[i].key = static_cast<int>(rng() % 5000);
    plexon_tree_link *dup = tree_insert(&t, &nodes[i].link, Cmp);
    EXPECT_EQ(dup != nullptr, model.count(nodes[i].key) == 1);
    if (dup != nullptr) {
      EXPECT_EQ(Of(dup)->key, nodes[i].key) << "the present element is returned";
    }
    model.insert(nodes[i].key);
    nodes[i].key = dup != nullptr ? -1 : nodes[i].key;  // -1: not in the tree
  }
  ASSERT_EQ(tree_check(&t, Cmp), 0);
  EXPECT_EQ(Keys(t), std::vector<int>(model.begin(), model.end()));

  std::vector<Node *> in;
  for (Node &n : nodes)
    if (n.key >= 0)
      in.push_back(&n);
  std::shuffle(in.begin(), in.end(), rng);
  for (size_t i = 0; i < in.size(); i++) {
    tree_remove(&t, &in[i]->link);
    model.erase(in[i]->key);
    if (i % 97 == 0) {
      ASSERT_EQ(tree_check(&t, Cmp), 0) << i;
      ASSERT_EQ(Keys(t), std::vector<int>(model.begin(), model.end()));
    }
  }
  EXPECT_EQ(t.root, nullptr);
}

TEST(TreeTest, FindNfindMinMaxPrev) {
  std::vector<Node> nodes(5);
  plexon_tree t{nullptr};
  int keys[] = {10, 20, 30, 40, 50};
  for (int i = 0; i < 5; i++) {
    nodes[i].key = keys[i];
    ASSERT_EQ(tree_insert(&t, &nodes[i].link, Cmp), nullptr);
  }
  int k = 30;
  EXPECT_EQ(Of(tree_find(&t, &k, Key))->key, 30);
  k = 31;
  EXPECT_EQ(tree_find(&t, &k, Key), nullptr);
  EXPECT_EQ(Of(tree_nfind(&t, &k, Key))->key, 40);
  k = 5;
  EXPECT_EQ(Of(tree_nfind(&t, &k, Key))->key, 10);
  k = 51;
  EXPECT_EQ(tree_nfind(&t, &k, Key), nullptr);
  EXPECT_EQ(Of(tree_min(&t))->key, 10);
  EXPECT_EQ(Of(tree_max(&t))->key, 50);
  EXPECT_EQ(Of(tree_prev(tree_max(&t)))->key, 40);
  EXPECT_EQ(tree_prev(tree_min(&t)), nullptr);
  EXPECT_EQ(tree_next(tree_max(&t)), nullptr);
}

TEST(TreeTest, InsertAfterAndBeforeSkipTheSearch) {
  std::vector<Node> nodes(201);
  plexon_tree t{nullptr};
  nodes[0].key = 1000;
  tree_insert_after(&t, nullptr, &nodes[0].link);
  plexon_tree_link *last = &nodes[0].link, *first = &nodes[0].link;
  for (int i = 1; i < 200; i += 2) {
    nodes[i].key = 1000 + i;
    tree_insert_after(&t, last, &nodes[i].link);
    last = &nodes[i].link;
    nodes[i + 1].key = 1000 - i;
    tree_insert_before(&t, first, &nodes[i + 1].link);
    first = &nodes[i + 1].link;
  }
  ASSERT_EQ(tree_check(&t, Cmp), 0);
  std::vector<int> keys = Keys(t);
  EXPECT_EQ(keys.size(), 201u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(TreeTest, ReinsertMovesOnlyWhenTheOrderBreaks) {
  std::vector<Node> nodes(3);
  plexon_tree t{nullptr};
  for (int i = 0; i < 3; i++) {
    nodes[i].key = (i + 1) * 10;
    tree_insert(&t, &nodes[i].link, Cmp);
  }
  nodes[1].key = 25;
  EXPECT_EQ(tree_reinsert(&t, &nodes[1].link, Cmp), nullptr);
  EXPECT_EQ(Keys(t), (std::vector<int>{10, 25, 30}));
  nodes[0].key = 40;
  EXPECT_EQ(tree_reinsert(&t, &nodes[0].link, Cmp), nullptr);
  EXPECT_EQ(Keys(t), (std::vector<int>{25, 30, 40}));
  ASSERT_EQ(tree_check(&t, Cmp), 0);
  nodes[2].key = 25;
  EXPECT_EQ(tree_reinsert(&t, &nodes[2].link, Cmp), &nodes[1].link) << "an equal key is refused";
}

}  // namespace

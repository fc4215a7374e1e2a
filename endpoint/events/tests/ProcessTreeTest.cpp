#include "ProcessTree.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/CacheEntries.h"

namespace {

std::vector<std::string> ChildrenOf(const std::shared_ptr<ProcessTreeNode>& node) {
  std::vector<std::string> ids;
  for (const auto& child : node->children) ids.push_back(child->entity_id);
  return ids;
}

std::shared_ptr<ProcessTreeNode> Node(ProcessTree& tree, const std::string& id) {
  std::shared_ptr<ProcessTreeNode> node;
  EXPECT_EQ(tree.FindNode(id, node), StatusCode::Success) << id;
  return node;
}

// The entries stay held here, as the cache's tables would hold them.
struct Fixture {
  ProcessTree tree;
  std::vector<std::shared_ptr<ProcessCacheEntry>> entries;
  std::shared_ptr<ProcessCacheEntry> Add(uint32_t pid, const std::string& id,
                                         const std::string& parent = "") {
    auto entry = MakeEntry(pid, id, parent);
    EXPECT_EQ(tree.Insert(id, entry), StatusCode::Success) << id;
    entries.push_back(entry);
    return entry;
  }
};

TEST(ProcessTreeTest, ASecondInsertReplacesOnlyTheEntry) {
  Fixture f;
  f.Add(1, "a");
  f.Add(2, "b", "a");
  const uint64_t nodes = node_count.load();
  auto replacement = MakeEntry(9, "a", "elsewhere");
  ASSERT_EQ(f.tree.Insert("a", replacement), StatusCode::Success);
  EXPECT_EQ(node_count.load(), nodes);
  auto a = Node(f.tree, "a");
  EXPECT_EQ(a->entry.lock(), replacement);
  EXPECT_EQ(a->pid, 1u);
  EXPECT_EQ(a->parent, f.tree.Root());
  EXPECT_EQ(ChildrenOf(a), (std::vector<std::string>{"b"}));
  std::set<std::string> ids;
  EXPECT_EQ(f.tree.GetEntityIds(9, ids), StatusCode::NotFound);
  ASSERT_EQ(f.tree.GetEntityIds(1, ids), StatusCode::Success);
  EXPECT_EQ(ids, (std::set<std::string>{"a"}));
}

TEST(ProcessTreeTest, ParentsComeFromTheParentIdTheGreatestIdOfThePidOrTheRoot) {
  Fixture f;
  f.Add(1, "init");
  f.Add(5, "p5-a", "init");
  f.Add(5, "p5-c", "init");
  f.Add(5, "p5-b", "init");
  // No parent id, the pid had entities: linked under the greatest of them.
  auto exec = f.Add(5, "p5-d");
  EXPECT_EQ(exec->GetUniqueParentPid(), "p5-c");
  EXPECT_EQ(Node(f.tree, "p5-d")->parent->entity_id, "p5-c");
  // No parent id and a new pid: the root, and no parent id is made up.
  auto orphan = f.Add(6, "p6");
  EXPECT_FALSE(orphan->HasUniqueParentPid());
  // A parent id that is not in the tree: the root.
  f.Add(7, "p7", "unknown");
  // A record naming itself as its parent is not its own parent.
  f.Add(8, "self", "self");
  EXPECT_EQ(ChildrenOf(f.tree.Root()), (std::vector<std::string>{"init", "p6", "p7", "self"}));
  EXPECT_EQ(ChildrenOf(Node(f.tree, "init")), (std::vector<std::string>{"p5-a", "p5-c", "p5-b"}));
  std::set<std::string> ids;
  ASSERT_EQ(f.tree.GetEntityIds(5, ids), StatusCode::Success);
  EXPECT_EQ(ids, (std::set<std::string>{"p5-a", "p5-b", "p5-c", "p5-d"}));
}

TEST(ProcessTreeTest, RemovalUnlinksDeadChildlessNodesUpward) {
  const uint64_t before = node_count.load();
  {
    Fixture f;
    f.Add(1, "a");
    f.Add(2, "b", "a");
    f.Add(3, "c", "b");
    f.Add(4, "x", "a");
    EXPECT_EQ(node_count.load(), before + 5) << "four entities and the root";
    auto b = Node(f.tree, "b");
    auto a = Node(f.tree, "a");

    // b has a child: it stays linked, dead, but leaves the maps.
    ASSERT_EQ(f.tree.Remove("b"), StatusCode::Success);
    EXPECT_FALSE(b->alive);
    EXPECT_EQ(ChildrenOf(a), (std::vector<std::string>{"b", "x"}));
    std::shared_ptr<ProcessTreeNode> gone;
    EXPECT_EQ(f.tree.FindNode("b", gone), StatusCode::NotFound);
    std::set<std::string> ids;
    EXPECT_EQ(f.tree.GetEntityIds(2, ids), StatusCode::NotFound);
    EXPECT_EQ(f.tree.Remove("b"), StatusCode::NotFound);

    ASSERT_EQ(f.tree.Remove("a"), StatusCode::Success);
    // c's removal unlinks c and dead b; dead a still has x.
    ASSERT_EQ(f.tree.Remove("c"), StatusCode::Success);
    EXPECT_EQ(ChildrenOf(a), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(b->children.empty());
    b.reset();
    EXPECT_EQ(node_count.load(), before + 3) << "b and c are freed";
    // x was the last: x and dead a go, the root stays.
    ASSERT_EQ(f.tree.Remove("x"), StatusCode::Success);
    EXPECT_TRUE(f.tree.Root()->children.empty());
    a.reset();
    EXPECT_EQ(node_count.load(), before + 1);
    EXPECT_EQ(f.tree.Size(), 0u);
  }
  EXPECT_EQ(node_count.load(), before);
}

TEST(ProcessTreeTest, ALiveAncestorStopsTheWalkAndTheTreeFreesItsNodes) {
  const uint64_t before = node_count.load();
  {
    Fixture f;
    f.Add(1, "a");
    f.Add(2, "b", "a");
    ASSERT_EQ(f.tree.Remove("b"), StatusCode::Success);
    EXPECT_TRUE(Node(f.tree, "a")->alive);
    EXPECT_TRUE(Node(f.tree, "a")->children.empty());
    f.Add(3, "c", "a");
    f.Add(4, "d", "c");
  }
  EXPECT_EQ(node_count.load(), before) << "a tree that goes away frees what it held";
}

TEST(ProcessTreeTest, RefusesBadArguments) {
  Fixture f;
  EXPECT_EQ(f.tree.Insert("n", nullptr), StatusCode::InvalidParameter);
  auto noPid = std::make_shared<ProcessCacheEntry>();
  EXPECT_EQ(f.tree.Insert("n", noPid), StatusCode::InvalidState);
  f.Add(1, "a");
  std::shared_ptr<ProcessTreeNode> held = f.tree.Root();
  EXPECT_EQ(f.tree.FindNode("a", held), StatusCode::InvalidParameter);
  EXPECT_EQ(f.tree.Remove("zz"), StatusCode::NotFound);
  EXPECT_EQ(f.tree.Size(), 1u);
}

TEST(ProcessTreeTest, OrphansAreNodesWhoseEntryIsGoneInIdOrder) {
  Fixture f;
  f.Add(1, "kept");
  for (const char* id : {"o3", "o1", "o2"}) {
    ASSERT_EQ(f.tree.Insert(id, MakeEntry(9, id)), StatusCode::Success);
  }
  std::vector<ProcessTree::Orphan> orphans;
  bool capped = true;
  f.tree.CollectOrphans(3, orphans, capped);
  EXPECT_FALSE(capped);
  ASSERT_EQ(orphans.size(), 3u);
  EXPECT_EQ(orphans[0].entityId, "o1");
  EXPECT_EQ(orphans[2].entityId, "o3");
  EXPECT_EQ(orphans[0].pid, 9u);
  orphans.clear();
  f.tree.CollectOrphans(2, orphans, capped);
  EXPECT_TRUE(capped);
  EXPECT_EQ(orphans.size(), 2u);
}

}  // namespace

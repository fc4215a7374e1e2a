#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "RwLock.h"
#include "StatusCode.h"

class ProcessCacheEntry;

// Every tree node in existence, the root included.
extern std::atomic<uint64_t> node_count;

// One process entity in the tree. A parent holds its children and each child its parent, so a
// node lives while it is linked; it is freed once it has left the tree's maps, has been
// unlinked from its parent and has no children left. The tree's lock guards the mutable fields.
class ProcessTreeNode {
 public:
  ProcessTreeNode(std::string entityId, uint32_t pid, bool isRoot);
  ~ProcessTreeNode();
  ProcessTreeNode(const ProcessTreeNode&) = delete;
  ProcessTreeNode& operator=(const ProcessTreeNode&) = delete;

  std::shared_ptr<ProcessTreeNode> parent;
  bool alive = true;
  const bool is_root;
  const std::string entity_id;
  const uint32_t pid;
  // Direct descendants in insertion order.
  std::list<std::shared_ptr<ProcessTreeNode>> children;
  std::weak_ptr<ProcessCacheEntry> entry;

 private:
  friend class ProcessTree;
  // This node's place among its parent's children while linked there.
  std::list<std::shared_ptr<ProcessTreeNode>>::iterator place_;
  bool linked_ = false;
};

// The parent-child relation of process entities (entity id = Event::UniquePid). Nodes of ended
// processes stay, dead, while they still have descendants, so every descendant stays
// reachable from its live ancestors. Inserts and removals take the lock for writing, lookups
// for reading; the tree never takes another component's lock except an entry's own field lock
// (Insert writes the parent's entity id into the entry).
class ProcessTree {
 public:
  ProcessTree();
  // Breaks the parent-child links, so the nodes the tree still holds are freed with it.
  ~ProcessTree();
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // A known entity id only gets the new entry. A new node hangs under the node of the entry's
  // parent entity id, else root; an entry without a parent entity id whose pid had entities
  // before is linked under the greatest of their ids, which becomes its parent entity id.
  // InvalidParameter for a null entry, InvalidState for one without a pid.
  StatusCode Insert(const std::string& entityId, const std::shared_ptr<ProcessCacheEntry>& entry);
  // The node becomes dead and leaves the maps; it is unlinked unless it has children, and so
  // is every dead, childless ancestor above it. NotFound for an unknown id.
  StatusCode Remove(const std::string& entityId);
  // NotFound when the pid has no entity.
  StatusCode GetEntityIds(uint32_t pid, std::set<std::string>& out);
  // out must be empty (InvalidParameter otherwise); NotFound for an unknown id.
  StatusCode FindNode(const std::string& entityId, std::shared_ptr<ProcessTreeNode>& out);

  // Visits the node of the id, then its ancestors, under the lock for reading, up to the root
  // (not visited) or until visit returns false. NotFound for an unknown id.
  StatusCode VisitAncestry(const std::string& entityId,
                           const std::function<bool(const ProcessTreeNode& node)>& visit);

  // For the orphan walk: up to limit nodes, in ascending id order, whose entry has been freed;
  // capped tells that a further one was found and left. Takes the lock for reading.
  struct Orphan {
    uint32_t pid;
    std::string entityId;
  };
  void CollectOrphans(size_t limit, std::vector<Orphan>& out, bool& capped);

  // Entities known, in ascending id order; for tests and statistics.
  size_t Size();
  std::vector<std::string> EntityIds();
  const std::shared_ptr<ProcessTreeNode>& Root() const { return root_; }
  RwLock& Lock() { return lock_; }

 private:
  void Unlink(const std::shared_ptr<ProcessTreeNode>& node);

  // Ascending id order for the orphan walk; the hashed index serves the per-event lookups.
  std::map<std::string, std::shared_ptr<ProcessTreeNode>> nodes_;
  std::unordered_map<std::string, std::shared_ptr<ProcessTreeNode>> index_;
  const std::shared_ptr<ProcessTreeNode> root_;
  std::unordered_map<uint32_t, std::set<std::string>> pids_;
  RwLock lock_;
};

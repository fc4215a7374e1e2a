#include "ProcessTree.h"

#include <utility>

#include "Log.h"
#include "ProcessCacheEntry.h"

std::atomic<uint64_t> node_count{0};

ProcessTreeNode::ProcessTreeNode(std::string entityId, uint32_t nodePid, bool isRoot)
    : is_root(isRoot), entity_id(std::move(entityId)), pid(nodePid) {
  node_count.fetch_add(1, std::memory_order_relaxed);
}

ProcessTreeNode::~ProcessTreeNode() { node_count.fetch_sub(1, std::memory_order_relaxed); }

ProcessTree::ProcessTree() : root_(std::make_shared<ProcessTreeNode>(std::string(), 0, true)) {}

ProcessTree::~ProcessTree() {
  // Children and parents hold each other; undo that level by level without recursion.
  std::vector<std::shared_ptr<ProcessTreeNode>> pending{root_};
  while (!pending.empty()) {
    std::shared_ptr<ProcessTreeNode> node = std::move(pending.back());
    pending.pop_back();
    for (auto& child : node->children) {
      child->parent.reset();
      child->linked_ = false;
      pending.push_back(std::move(child));
    }
    node->children.clear();
  }
}

StatusCode ProcessTree::Insert(const std::string& entityId,
                               const std::shared_ptr<ProcessCacheEntry>& entry) {
  if (!entry) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  if (!entry->HasPid()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    return StatusCode::InvalidState;
  }
  WriteLocked locked(lock_);
  // One hash walk finds a known entity or makes the slot of a new one; the slot stays valid
  // because nothing is inserted into the index before it is filled.
  const auto [slot, isNew] = index_.try_emplace(entityId);
  if (!isNew) {
    slot->second->entry = entry;
    return StatusCode::Success;
  }
  const uint32_t pid = static_cast<uint32_t>(entry->GetPid());
  auto node = std::make_shared<ProcessTreeNode>(entityId, pid, false);
  node->entry = entry;

  std::shared_ptr<ProcessTreeNode> parent = root_;
  bool lookUpParent = true;
  if (!entry->HasUniqueParentPid()) {
    const auto earlier = pids_.find(pid);
    if (earlier != pids_.end() && !earlier->second.empty()) {
      entry->SetUniqueParentPid(*earlier->second.rbegin());
    } else {
      lookUpParent = false;
    }
  }
  if (lookUpParent) {
    const auto found = index_.find(entry->GetUniqueParentPid());
    if (found != index_.end() && found->second) parent = found->second;
  }
  node->parent = parent;
  node->place_ = parent->children.insert(parent->children.end(), node);
  node->linked_ = true;
  nodes_.emplace(entityId, node);
  slot->second = std::move(node);
  pids_[pid].insert(entityId);
  return StatusCode::Success;
}

void ProcessTree::Unlink(const std::shared_ptr<ProcessTreeNode>& start) {
  // Held by value: erasing a node from its parent's children may drop the last other holder.
  std::shared_ptr<ProcessTreeNode> node = start;
  while (!node->is_root) {
    node->alive = false;
    if (!node->children.empty() || !node->linked_) return;
    std::shared_ptr<ProcessTreeNode> parent = std::move(node->parent);
    parent->children.erase(node->place_);
    node->linked_ = false;
    if (!parent->children.empty() || parent->alive) return;
    node = std::move(parent);
  }
}

StatusCode ProcessTree::Remove(const std::string& entityId) {
  WriteLocked locked(lock_);
  const auto found = index_.find(entityId);
  if (found == index_.end()) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  std::shared_ptr<ProcessTreeNode> node = std::move(found->second);
  index_.erase(found);
  nodes_.erase(entityId);
  Unlink(node);
  const auto ids = pids_.find(node->pid);
  if (ids != pids_.end()) {
    ids->second.erase(entityId);
    if (ids->second.empty()) pids_.erase(ids);
  }
  return StatusCode::Success;
}

StatusCode ProcessTree::GetEntityIds(uint32_t pid, std::set<std::string>& out) {
  ReadLocked locked(lock_);
  const auto found = pids_.find(pid);
  if (found == pids_.end()) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  out = found->second;
  return StatusCode::Success;
}

StatusCode ProcessTree::VisitAncestry(const std::string& entityId,
                                      const std::function<bool(const ProcessTreeNode& node)>& visit) {
  ReadLocked locked(lock_);
  const auto found = index_.find(entityId);
  if (found == index_.end()) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  for (const ProcessTreeNode* node = found->second.get(); node != nullptr && !node->is_root;
       node = node->parent.get()) {
    if (!visit(*node)) break;
  }
  return StatusCode::Success;
}

StatusCode ProcessTree::FindNode(const std::string& entityId,
                                 std::shared_ptr<ProcessTreeNode>& out) {
  if (out) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  ReadLocked locked(lock_);
  const auto found = index_.find(entityId);
  if (found == index_.end()) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  out = found->second;
  return StatusCode::Success;
}

void ProcessTree::CollectOrphans(size_t limit, std::vector<Orphan>& out, bool& capped) {
  capped = false;
  ReadLocked locked(lock_);
  for (const auto& [entityId, node] : nodes_) {
    if (!node->entry.expired()) continue;
    if (out.size() >= limit) {
      capped = true;
      return;
    }
    out.push_back(Orphan{node->pid, entityId});
  }
}

size_t ProcessTree::Size() {
  ReadLocked locked(lock_);
  return nodes_.size();
}

std::vector<std::string> ProcessTree::EntityIds() {
  std::vector<std::string> ids;
  ReadLocked locked(lock_);
  ids.reserve(nodes_.size());
  for (const auto& item : nodes_) ids.push_back(item.first);
  return ids;
}

#include "IntervalTree.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace symbols::intervaltree {
namespace {

uint64_t UpdateMax(IntervalTree::Node* nodes, size_t n) {
  size_t half = n / 2;
  IntervalTree::Node& root = nodes[half];
  if (n > 1) {
    root.max = std::max(root.max, UpdateMax(nodes, half));
    if (n - half - 1 > 0) root.max = std::max(root.max, UpdateMax(nodes + half + 1, n - half - 1));
  }
  return root.max;
}

}  // namespace

std::string U64Range::String() const {
  char buf[48];
  std::snprintf(buf, sizeof buf, "[%08" PRIX64 "..%08" PRIX64 ")", Start, End);
  return buf;
}

IntervalTree IntervalTree::FromNodes(std::vector<Node> nodes) {
  IntervalTree tree;
  tree.nodes_ = std::move(nodes);
  std::sort(tree.nodes_.begin(), tree.nodes_.end(),
            [](const Node& a, const Node& b) { return a.start < b.start; });
  if (!tree.nodes_.empty()) UpdateMax(tree.nodes_.data(), tree.nodes_.size());
  return tree;
}

IntervalTree IntervalTree::FromSlice(const std::vector<TreeItem>& items) {
  std::vector<Node> nodes;
  nodes.reserve(items.size());
  for (const auto& item : items) {
    nodes.push_back({item.Rng.Start, item.Rng.End, item.Rng.End, item.Value, 0});
  }
  return FromNodes(std::move(nodes));
}

IntervalTree::PointQueryIter IntervalTree::PointQuery(uint64_t q) const {
  PointQueryIter it;
  it.nodes_ = nodes_.data();
  it.query_ = q;
  if (!nodes_.empty()) it.stack_[it.depth_++] = {0, uint32_t(nodes_.size())};
  return it;
}

std::optional<TreeItem> IntervalTree::PointQueryIter::Next() {
  const Node* node = NextNode();
  if (node == nullptr) return std::nullopt;
  return TreeItem{{node->start, node->end}, node->value};
}

}  // namespace symbols::intervaltree

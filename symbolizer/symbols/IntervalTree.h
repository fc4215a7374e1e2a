#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace symbols::intervaltree {

// The half-open range [Start, End).
struct U64Range {
  uint64_t Start = 0;
  uint64_t End = 0;
  // "[%08X..%08X)"
  std::string String() const;
};

// Value is the caller's index of its record (a range document of one reply).
struct TreeItem {
  U64Range Rng;
  uint32_t Value = 0;
};

// One flat array sorted by start; a run [s, s+n) has its root at s + n/2 and no child links.
class IntervalTree {
 public:
  struct Node {
    uint64_t start;
    uint64_t end;
    uint64_t max;  // largest end in the subtree rooted here
    uint32_t value;
    uint32_t tag = 0;  // the caller's, carried along (it fills the node's padding)
  };

  IntervalTree() = default;
  static IntervalTree FromSlice(const std::vector<TreeItem>& items);
  // Takes nodes whose max equals their end, in any order.
  static IntervalTree FromNodes(std::vector<Node> nodes);

  class PointQueryIter {
   public:
    std::optional<TreeItem> Next();
    // The next containing node, or null when the query is exhausted.
    inline const Node* NextNode();

   private:
    friend class IntervalTree;
    struct Run {
      uint32_t first;
      uint32_t length;
    };
    const Node* nodes_ = nullptr;
    uint64_t query_ = 0;
    // A balanced tree of up to 2^32 nodes never holds more than 33 pending runs.
    Run stack_[64];
    int depth_ = 0;
  };

  PointQueryIter PointQuery(uint64_t q) const;
  // Calls f(node) for every node containing q, without an iterator object.
  template <class F>
  void ForEachMatch(uint64_t q, F&& f) const;

  size_t Len() const { return nodes_.size(); }
  size_t MemoryBytes() const { return nodes_.capacity() * sizeof(Node); }

 private:
  std::vector<Node> nodes_;
};

inline const IntervalTree::Node* IntervalTree::PointQueryIter::NextNode() {
  while (depth_ > 0) {
    Run run = stack_[--depth_];
    uint32_t half = run.length / 2;
    uint32_t r = run.first + half;
    const Node& root = nodes_[r];
    if (query_ >= root.max) continue;
    if (half > 0) stack_[depth_++] = {run.first, half};
    if (root.start > query_) continue;
    if (run.length - half - 1 > 0) stack_[depth_++] = {r + 1, run.length - half - 1};
    if (query_ < root.end) return &root;
  }
  return nullptr;
}

template <class F>
void IntervalTree::ForEachMatch(uint64_t q, F&& f) const {
  PointQueryIter it = PointQuery(q);
  while (const Node* node = it.NextNode()) f(*node);
}

}  // namespace symbols::intervaltree

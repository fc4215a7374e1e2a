#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "DataElement.h"

// The lists of an event class's element tree, worked out once from the dotted element paths of
// its field inventories: every list on a path is written, even when none of its fields is.
class ElementShape {
 public:
  // One path per field in inventory order; nullptr for a field that has no element.
  ElementShape(const char* const* paths, size_t count);

  static constexpr size_t kNoList = static_cast<size_t>(-1);

  struct List {
    std::string name;
    size_t parent;
    size_t entries;
  };
  struct Leaf {
    size_t list;
    std::string name;
  };

  const std::vector<List>& Lists() const { return lists_; }
  const Leaf& LeafOf(size_t field) const { return leaves_[field]; }
  bool HasElement(size_t field) const { return leaves_[field].list != kNoList; }

 private:
  size_t ChildList(size_t parent, const std::string& name);

  std::vector<List> lists_;
  std::vector<Leaf> leaves_;
};

// One tree under construction: leaves go into their lists, which are attached, sorted, from
// the innermost outwards; the top list is sorted last.
class ElementTreeBuilder {
 public:
  explicit ElementTreeBuilder(const ElementShape& shape);

  bool HasElement(size_t field) const { return shape_.HasElement(field); }
  void Put(size_t field, DataElement&& value);
  // Attaches the host branch and leaves the sorted top list in out.
  void Finish(DataElementList& out);

 private:
  DataElementList& ListForEntry(size_t list);

  const ElementShape& shape_;
  std::vector<DataElementList> lists_;
};

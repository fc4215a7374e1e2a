#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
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
    std::vector<std::string> names;  // of its entries, sorted as the tree keeps them
    size_t slot = 0;                 // its place among its parent's names
  };
  struct Leaf {
    size_t list;
    std::string name;
    size_t slot = 0;
  };

  const std::vector<List>& Lists() const { return lists_; }
  const Leaf& LeafOf(size_t field) const { return leaves_[field]; }
  bool HasElement(size_t field) const { return leaves_[field].list != kNoList; }
  size_t HostSlot() const { return hostSlot_; }

 private:
  size_t ChildList(size_t parent, const std::string& name);
  size_t SlotOf(size_t list, const std::string& name) const;

  std::vector<List> lists_;
  std::vector<Leaf> leaves_;
  size_t hostSlot_ = 0;
};

// One tree under construction: leaves go to their places in name order, so lists are built
// sorted from the innermost outwards without comparing names.
class ElementTreeBuilder {
 public:
  explicit ElementTreeBuilder(const ElementShape& shape);
  ~ElementTreeBuilder();
  ElementTreeBuilder(const ElementTreeBuilder&) = delete;
  ElementTreeBuilder& operator=(const ElementTreeBuilder&) = delete;

  bool HasElement(size_t field) const { return shape_.HasElement(field); }
  void Put(size_t field, DataElement&& value);
  // Attaches the host branch and leaves the sorted top list in out.
  void Finish(DataElementList& out);

 private:
  struct Slots {
    std::vector<DataElement> values;
    std::vector<uint8_t> filled;
  };
  Slots& SlotsOf(size_t list);
  void Place(size_t list, size_t slot, DataElement&& value);

  const ElementShape& shape_;
  using Kept = std::vector<std::pair<const ElementShape*, std::vector<Slots>>>;
  static Kept& KeptOnThisThread();

  std::vector<Slots> lists_;
};

#include "ElementTree.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "Host.h"

ElementShape::ElementShape(const char* const* paths, size_t count) {
  // The top list also takes the host branch.
  lists_.push_back(List{std::string(), kNoList, 1, {}, 0});
  leaves_.reserve(count);
  for (size_t field = 0; field < count; ++field) {
    if (paths[field] == nullptr) {
      leaves_.push_back(Leaf{kNoList, std::string(), 0});
      continue;
    }
    std::string_view path = paths[field];
    size_t list = 0;
    for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
      list = ChildList(list, std::string(path.substr(0, dot)));
      path.remove_prefix(dot + 1);
    }
    ++lists_[list].entries;
    leaves_.push_back(Leaf{list, std::string(path), 0});
  }
  lists_[0].names.push_back("host");
  for (const Leaf& leaf : leaves_)
    if (leaf.list != kNoList) lists_[leaf.list].names.push_back(leaf.name);
  for (size_t index = 1; index < lists_.size(); ++index)
    lists_[lists_[index].parent].names.push_back(lists_[index].name);
  // Byte order, as the tree compares names; a name met twice in a list keeps one place.
  for (List& list : lists_) {
    std::sort(list.names.begin(), list.names.end());
    list.names.erase(std::unique(list.names.begin(), list.names.end()), list.names.end());
  }
  for (Leaf& leaf : leaves_)
    if (leaf.list != kNoList) leaf.slot = SlotOf(leaf.list, leaf.name);
  for (size_t index = 1; index < lists_.size(); ++index)
    lists_[index].slot = SlotOf(lists_[index].parent, lists_[index].name);
  hostSlot_ = SlotOf(0, "host");
}

size_t ElementShape::SlotOf(size_t list, const std::string& name) const {
  const std::vector<std::string>& names = lists_[list].names;
  return static_cast<size_t>(std::lower_bound(names.begin(), names.end(), name) - names.begin());
}

size_t ElementShape::ChildList(size_t parent, const std::string& name) {
  for (size_t index = parent + 1; index < lists_.size(); ++index) {
    if (lists_[index].parent == parent && lists_[index].name == name) return index;
  }
  ++lists_[parent].entries;
  lists_.push_back(List{name, parent, 0, {}, 0});
  return lists_.size() - 1;
}

// The slots of the last tree built on this thread are taken over (all emptied by Finish), so
// a tree of a shape met before asks the heap only for its values.
ElementTreeBuilder::ElementTreeBuilder(const ElementShape& shape) : shape_(shape) {
  for (auto& [owner, slots] : KeptOnThisThread()) {
    if (owner == &shape && !slots.empty()) {
      lists_ = std::move(slots);
      slots.clear();
      break;
    }
  }
  if (lists_.empty()) lists_.resize(shape.Lists().size());
}

ElementTreeBuilder::Kept& ElementTreeBuilder::KeptOnThisThread() {
  thread_local Kept kept;
  return kept;
}

ElementTreeBuilder::~ElementTreeBuilder() {
  Kept& kept = KeptOnThisThread();
  for (Slots& slots : lists_) std::fill(slots.filled.begin(), slots.filled.end(), 0);
  for (auto& [owner, slots] : kept) {
    if (owner == &shape_) {
      slots = std::move(lists_);
      return;
    }
  }
  kept.emplace_back(&shape_, std::move(lists_));
}

// A list gets its room with its first entry, so a list that stays empty costs no storage.
ElementTreeBuilder::Slots& ElementTreeBuilder::SlotsOf(size_t list) {
  Slots& slots = lists_[list];
  if (slots.filled.empty()) {
    const size_t count = shape_.Lists()[list].names.size();
    slots.values.resize(count);
    slots.filled.assign(count, 0);
  }
  return slots;
}

// A later value at the same place replaces the earlier one.
void ElementTreeBuilder::Place(size_t list, size_t slot, DataElement&& value) {
  Slots& slots = SlotsOf(list);
  slots.values[slot] = std::move(value);
  slots.filled[slot] = 1;
}

void ElementTreeBuilder::Put(size_t field, DataElement&& value) {
  const ElementShape::Leaf& leaf = shape_.LeafOf(field);
  Place(leaf.list, leaf.slot, std::move(value));
}

void ElementTreeBuilder::Finish(DataElementList& out) {
  const std::vector<ElementShape::List>& shape = shape_.Lists();
  auto take = [&](size_t index, DataElementList& list) {
    Slots& slots = lists_[index];
    size_t count = 0;
    for (uint8_t filled : slots.filled) count += filled;
    list.Reserve(count);
    for (size_t slot = 0; slot < slots.filled.size(); ++slot)
      if (slots.filled[slot] != 0) list.Add(shape[index].names[slot], std::move(slots.values[slot]));
  };
  // A list's inner lists come after it in the shape, so walking backwards attaches every list
  // after all of its own; every list is written, even an empty one.
  for (size_t index = lists_.size() - 1; index > 0; --index) {
    DataElementList list;
    take(index, list);
    Place(shape[index].parent, shape[index].slot, DataElement::FromSortedList(std::move(list)));
  }
  // The host branch is the same whatever the event's fields and hidden bits say.
  Place(0, shape_.HostSlot(), Host::SharedElementTree());
  DataElementList top;
  take(0, top);
  DataElementList::SortByName(out, top);
}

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

std::vector<std::string> ElementShape::PathOf(size_t field) const {
  std::vector<std::string> path;
  const Leaf& leaf = leaves_[field];
  if (leaf.list == kNoList) return path;
  path.push_back(leaf.name);
  for (size_t list = leaf.list; list != 0; list = lists_[list].parent)
    path.push_back(lists_[list].name);
  std::reverse(path.begin(), path.end());
  return path;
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
ElementTreeBuilder::ElementTreeBuilder(const ElementShape& shape,
                                       const std::vector<uint8_t>* wanted)
    : shape_(shape), wanted_(wanted) {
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
  for (Slots& slots : lists_) {
    if (slots.used != 0) std::fill(slots.filled.begin(), slots.filled.end(), 0);
    slots.used = 0;
  }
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
    slots.filled.assign(count, kEmpty);
  }
  return slots;
}

// A later value at the same place replaces the earlier one.
void ElementTreeBuilder::Place(size_t list, size_t slot, DataElement&& value, Fill fill) {
  Slots& slots = SlotsOf(list);
  slots.values[slot] = std::move(value);
  slots.used += slots.filled[slot] == kEmpty;
  slots.filled[slot] = fill;
}

void ElementTreeBuilder::Put(size_t field, DataElement&& value, bool hidden) {
  const ElementShape::Leaf& leaf = shape_.LeafOf(field);
  Place(leaf.list, leaf.slot, std::move(value), hidden ? kHiddenOnly : kCommon);
}

bool ElementTreeBuilder::Take(size_t index, DataElementList& with, DataElementList* without) {
  Slots& slots = lists_[index];
  if (slots.used == 0) return false;
  const std::vector<std::string>& names = shape_.Lists()[index].names;
  size_t count = 0;
  bool differ = false;
  for (uint8_t filled : slots.filled) {
    count += filled != kEmpty;
    differ = differ || filled == kHiddenOnly || filled == kTwoForms;
  }
  with.Reserve(count);
  if (without == nullptr || !differ) {
    for (size_t slot = 0; slot < slots.filled.size(); ++slot)
      if (slots.filled[slot] != kEmpty) with.Append(names[slot], std::move(slots.values[slot]));
    return false;
  }
  without->Reserve(count);
  for (size_t slot = 0; slot < slots.filled.size(); ++slot) {
    switch (slots.filled[slot]) {
      case kCommon:
        slots.values[slot].ShareList();
        with.Append(names[slot], DataElement(slots.values[slot]));
        without->Append(names[slot], std::move(slots.values[slot]));
        break;
      case kHiddenOnly: with.Append(names[slot], std::move(slots.values[slot])); break;
      case kTwoForms:
        with.Append(names[slot], std::move(slots.values[slot]));
        without->Append(names[slot], std::move(slots.others[slot]));
        break;
      default: break;
    }
  }
  return true;
}

void ElementTreeBuilder::Finish(DataElementList& out, bool leaveOutEmpty) {
  const std::vector<ElementShape::List>& shape = shape_.Lists();
  // A list's inner lists come after it in the shape, so walking backwards attaches every list
  // after all of its own.
  for (size_t index = lists_.size() - 1; index > 0; --index) {
    if (leaveOutEmpty && lists_[index].used == 0) continue;
    DataElementList list;
    Take(index, list, nullptr);
    Place(shape[index].parent, shape[index].slot, DataElement::FromSortedList(std::move(list)),
          kCommon);
  }
  // The host branch is the same whatever the event's fields and hidden bits say.
  Place(0, shape_.HostSlot(), Host::SharedElementTree(), kCommon);
  DataElementList top;
  Take(0, top, nullptr);
  DataElementList::SortByName(out, top);
}

void ElementTreeBuilder::FinishPair(DataElementList& without, DataElementList& with) {
  const std::vector<ElementShape::List>& shape = shape_.Lists();
  for (size_t index = lists_.size() - 1; index > 0; --index) {
    DataElementList list;
    DataElementList other;
    const size_t parent = shape[index].parent;
    const size_t slot = shape[index].slot;
    if (!Take(index, list, &other)) {
      Place(parent, slot, DataElement::FromSortedList(std::move(list)), kCommon);
      continue;
    }
    Place(parent, slot, DataElement::FromSortedList(std::move(list)), kTwoForms);
    Slots& slots = lists_[parent];
    if (slots.others.size() < slots.values.size()) slots.others.resize(slots.values.size());
    slots.others[slot] = DataElement::FromSortedList(std::move(other));
  }
  Place(0, shape_.HostSlot(), Host::SharedElementTree(), kCommon);
  DataElementList top;
  DataElementList otherTop;
  if (Take(0, top, &otherTop)) {
    DataElementList::SortByName(without, otherTop);
    DataElementList::SortByName(with, top);
    return;
  }
  // Nothing hidden anywhere: both trees are the same, and the top list is small.
  DataElementList copy = top;
  DataElementList::SortByName(without, copy);
  DataElementList::SortByName(with, top);
}

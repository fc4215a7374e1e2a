#include "ElementTree.h"

#include <string_view>
#include <utility>

#include "Host.h"

ElementShape::ElementShape(const char* const* paths, size_t count) {
  // The top list also takes the host branch.
  lists_.push_back(List{std::string(), kNoList, 1});
  leaves_.reserve(count);
  for (size_t field = 0; field < count; ++field) {
    if (paths[field] == nullptr) {
      leaves_.push_back(Leaf{kNoList, std::string()});
      continue;
    }
    std::string_view path = paths[field];
    size_t list = 0;
    for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
      list = ChildList(list, std::string(path.substr(0, dot)));
      path.remove_prefix(dot + 1);
    }
    ++lists_[list].entries;
    leaves_.push_back(Leaf{list, std::string(path)});
  }
}

size_t ElementShape::ChildList(size_t parent, const std::string& name) {
  for (size_t index = parent + 1; index < lists_.size(); ++index) {
    if (lists_[index].parent == parent && lists_[index].name == name) return index;
  }
  ++lists_[parent].entries;
  lists_.push_back(List{name, parent, 0});
  return lists_.size() - 1;
}

ElementTreeBuilder::ElementTreeBuilder(const ElementShape& shape)
    : shape_(shape), lists_(shape.Lists().size()) {}

// A list gets its full room with its first entry, so a list that stays empty costs no storage.
DataElementList& ElementTreeBuilder::ListForEntry(size_t list) {
  if (lists_[list].Capacity() == 0) lists_[list].Reserve(shape_.Lists()[list].entries);
  return lists_[list];
}

void ElementTreeBuilder::Put(size_t field, DataElement&& value) {
  const ElementShape::Leaf& leaf = shape_.LeafOf(field);
  ListForEntry(leaf.list).Add(leaf.name, std::move(value));
}

void ElementTreeBuilder::Finish(DataElementList& out) {
  // A list's inner lists come after it in the shape, so walking backwards attaches every list
  // after all of its own.
  const std::vector<ElementShape::List>& shape = shape_.Lists();
  for (size_t index = lists_.size() - 1; index > 0; --index) {
    ListForEntry(shape[index].parent).AddList(shape[index].name, lists_[index]);
  }
  // The host branch is the same whatever the event's fields and hidden bits say.
  DataElementList host;
  Host::BuildElementTree(host);
  ListForEntry(0).AddList("host", host);
  DataElementList::SortByName(out, lists_[0]);
}

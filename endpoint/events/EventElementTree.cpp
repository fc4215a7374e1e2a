#include "ElementTree.h"
#include "Event.h"
#include "FieldMacros.h"

namespace {

#define NV_FIELD(name, kind, bit, keyed, merge, copy, element, ...) element,
const char* const kProcessPaths[] = {
#include "EventFields.inc"
#include "ProcessEventFields.inc"
};
const char* const kFilePaths[] = {
#include "EventFields.inc"
#include "FileEventFields.inc"
};
const char* const kNetworkPaths[] = {
#include "EventFields.inc"
#include "NetworkEventFields.inc"
};
#undef NV_FIELD

#define NV_FIELD(...) +1
constexpr size_t kEventFields = 0
#include "EventFields.inc"
    ;
#undef NV_FIELD

template <size_t N>
const ElementShape& ShapeOf(const char* const (&paths)[N]) {
  static const ElementShape shape(paths, N);
  return shape;
}

}  // namespace

StatusCode Event::BuildElementTree(DataElementList&, bool) const {
  return StatusCode::NotImplemented;
}

void Event::PutOwnElements(ElementTreeBuilder&, bool) const {}

StatusCode Event::WriteElementTree(const ElementShape& shape, DataElementList& out,
                                   bool includeHidden) const {
  ElementTreeBuilder tree(shape);
  PutEventElements(tree, includeHidden);
  PutOwnElements(tree, includeHidden);
  tree.Finish(out);
  return StatusCode::Success;
}

void Event::PutEventElements(ElementTreeBuilder& tree, bool includeHidden) const {
  static_assert(kEventFields == kEventFieldCount);
  const TreeGate gate(FieldLock, presence_, hidden_, includeHidden);
  size_t field = 0;
#define NV_FIELD(name, kind, bit, keyed, merge, copy, element, ...) \
  NV_PUT_ELEMENT(tree, gate, name, kind, bit)
#include "EventFields.inc"
#undef NV_FIELD
}

StatusCode ProcessEvent::BuildElementTree(DataElementList& out, bool includeHidden) const {
  return WriteElementTree(ShapeOf(kProcessPaths), out, includeHidden);
}

void ProcessEvent::PutOwnElements(ElementTreeBuilder& tree, bool includeHidden) const {
  const TreeGate gate(FieldLock, processPresence_, processHidden_, includeHidden);
  size_t field = kEventFieldCount;
#define NV_FIELD(name, kind, bit, keyed, merge, copy, element, ...) \
  NV_PUT_ELEMENT(tree, gate, name, kind, bit)
#include "ProcessEventFields.inc"
#undef NV_FIELD
}

StatusCode FileEvent::BuildElementTree(DataElementList& out, bool includeHidden) const {
  return WriteElementTree(ShapeOf(kFilePaths), out, includeHidden);
}

void FileEvent::PutOwnElements(ElementTreeBuilder& tree, bool includeHidden) const {
  const TreeGate gate(FieldLock, filePresence_, fileHidden_, includeHidden);
  size_t field = kEventFieldCount;
#define NV_FIELD(name, kind, bit, keyed, merge, copy, element, ...) \
  NV_PUT_ELEMENT(tree, gate, name, kind, bit)
#include "FileEventFields.inc"
#undef NV_FIELD
}

StatusCode NetworkEvent::BuildElementTree(DataElementList& out, bool includeHidden) const {
  return WriteElementTree(ShapeOf(kNetworkPaths), out, includeHidden);
}

void NetworkEvent::PutOwnElements(ElementTreeBuilder& tree, bool includeHidden) const {
  const TreeGate gate(FieldLock, networkPresence_, networkHidden_, includeHidden);
  size_t field = kEventFieldCount;
#define NV_FIELD(name, kind, bit, keyed, merge, copy, element, ...) \
  NV_PUT_ELEMENT(tree, gate, name, kind, bit)
#include "NetworkEventFields.inc"
#undef NV_FIELD
}

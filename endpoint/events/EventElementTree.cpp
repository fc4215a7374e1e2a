#include <algorithm>
#include <vector>

#include "ElementTree.h"
#include "Event.h"
#include "EventRecord.h"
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

const ElementShape* Event::TreeShape() const { return nullptr; }

const ElementShape* ProcessEvent::TreeShape() const { return &ShapeOf(kProcessPaths); }

const ElementShape* FileEvent::TreeShape() const { return &ShapeOf(kFilePaths); }

const ElementShape* NetworkEvent::TreeShape() const { return &ShapeOf(kNetworkPaths); }

namespace {

template <size_t N>
bool AnyAssignedHidden(const uint64_t (&presence)[N], const uint64_t (&hidden)[N]) {
  for (size_t i = 0; i < N; ++i)
    if ((presence[i] & hidden[i]) != 0) return true;
  return false;
}

}  // namespace

// Nested objects never get hidden bits of their own, so the event's words tell it all.
bool Event::HasAssignedHiddenFields() const {
  {
    ReadLocked locked(FieldLock);
    if (AnyAssignedHidden(presence_, hidden_)) return true;
  }
  return HasAssignedHiddenOwnFields();
}

bool Event::HasAssignedHiddenOwnFields() const { return false; }

bool ProcessEvent::HasAssignedHiddenOwnFields() const {
  ReadLocked locked(FieldLock);
  return AnyAssignedHidden(processPresence_, processHidden_);
}

bool FileEvent::HasAssignedHiddenOwnFields() const {
  ReadLocked locked(FieldLock);
  return AnyAssignedHidden(filePresence_, fileHidden_);
}

bool NetworkEvent::HasAssignedHiddenOwnFields() const {
  ReadLocked locked(FieldLock);
  return AnyAssignedHidden(networkPresence_, networkHidden_);
}

namespace {

RulqLib::ProcessLifecycle LifecycleOf(uint32_t opcode) {
  switch (opcode) {
    case 1: return RulqLib::ProcessLifecycle::Created;
    case 9: return RulqLib::ProcessLifecycle::Forked;
    case 5: return RulqLib::ProcessLifecycle::Executed;
    case 3: return RulqLib::ProcessLifecycle::AlreadyRunning;
    case 2: return RulqLib::ProcessLifecycle::Terminated;
    default: return RulqLib::ProcessLifecycle::Other;
  }
}

}  // namespace

StatusCode Event::BuildEventRecord(std::shared_ptr<RulqLib::EventRecord>& out,
                                   bool includeHidden) const {
  DataElementList tree;
  if (StatusCode status = BuildElementTree(tree, includeHidden); status != StatusCode::Success)
    return status;
  auto record = std::make_shared<RulqLib::EventRecord>();
  record->root = DataElement::FromList(std::move(tree));
  FillRecordFacts(*record);
  out = std::move(record);
  return StatusCode::Success;
}

void Event::FillRecordFacts(RulqLib::EventRecord& record) const {
  record.time = HasTimestamp() ? GetTimestamp() : 0;
  record.kindMask = uint64_t{1} << (static_cast<uint32_t>(type_) % 64);
  record.pid = HasPid() ? static_cast<uint32_t>(GetPid()) : 0;
  if (type_ == EventType::Process) {
    const auto& process = static_cast<const ProcessEvent&>(*this);
    record.parentPid = process.HasParentPid() ? process.GetParentPid() : 0;
    record.lifecycle = LifecycleOf(HasOpcode() ? GetOpcode() : 0);
  }
}

StatusCode Event::BuildElementTrees(DataElementList& without, DataElementList& with) const {
  const ElementShape* shape = TreeShape();
  if (shape == nullptr) return StatusCode::NotImplemented;
  ElementTreeBuilder tree(*shape);
  PutEventElements(tree, true);
  PutOwnElements(tree, true);
  tree.FinishPair(without, with);
  return StatusCode::Success;
}

StatusCode Event::BuildEventRecords(std::shared_ptr<RulqLib::EventRecord>& without,
                                    std::shared_ptr<RulqLib::EventRecord>& with) const {
  DataElementList trees[2];
  if (StatusCode status = BuildElementTrees(trees[0], trees[1]); status != StatusCode::Success)
    return status;
  std::shared_ptr<RulqLib::EventRecord> records[2];
  for (size_t i = 0; i < 2; ++i) {
    records[i] = std::make_shared<RulqLib::EventRecord>();
    records[i]->root = DataElement::FromList(std::move(trees[i]));
    FillRecordFacts(*records[i]);
  }
  without = std::move(records[0]);
  with = std::move(records[1]);
  return StatusCode::Success;
}

namespace {

// Whether one path is the other or lies below it.
bool OnOnePath(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const size_t common = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin());
}

// The fields of a shape a probe of the paths writes; worked out once per path list and shape
// (the list is held, so that its address names no other).
const std::vector<uint8_t>& WantedFields(const ElementShape& shape,
                                         const std::shared_ptr<const RulqLib::ElementPaths>& paths) {
  struct Kept {
    std::shared_ptr<const RulqLib::ElementPaths> paths;
    const ElementShape* shape;
    std::vector<uint8_t> wanted;
  };
  thread_local std::vector<Kept> kept;
  for (const Kept& k : kept)
    if (k.paths == paths && k.shape == &shape) return k.wanted;
  // Path lists of environments gone are let go of now and then.
  if (kept.size() >= 16) kept.erase(kept.begin(), kept.begin() + 8);
  std::vector<uint8_t> wanted(shape.FieldCount(), 0);
  for (size_t field = 0; field < wanted.size(); ++field) {
    const std::vector<std::string> path = shape.PathOf(field);
    if (path.empty()) continue;
    for (const std::vector<std::string>& probed : *paths)
      if (OnOnePath(path, probed)) wanted[field] = 1;
  }
  return kept.emplace_back(Kept{paths, &shape, std::move(wanted)}).wanted;
}

}  // namespace

StatusCode Event::BuildProbeRecord(const std::shared_ptr<const RulqLib::ElementPaths>& paths,
                                   bool includeHidden, RulqLib::EventRecord& out) const {
  const ElementShape* shape = TreeShape();
  if (shape == nullptr || !paths) return StatusCode::NotImplemented;
  ElementTreeBuilder tree(*shape, &WantedFields(*shape, paths));
  PutEventElements(tree, includeHidden);
  PutOwnElements(tree, includeHidden);
  DataElementList top;
  tree.Finish(top, true);
  // Nothing of an event probed before is kept: the facts of one kind are not all of another's.
  out = RulqLib::EventRecord();
  out.root = DataElement::FromSortedList(std::move(top));
  FillRecordFacts(out);
  return StatusCode::Success;
}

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

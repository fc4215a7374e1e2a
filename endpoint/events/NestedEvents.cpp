#include "NestedEvents.h"

#include "FieldMacros.h"
#include "Log.h"

#define NV_NESTED_ACCESSORS(Class, name, kind, bit, keyed, merge, copy, element) \
  NV_DEFINE_ACCESSORS(Class, presence_, name, kind, bit, keyed, copy)
#define NV_COPY_MEMBER(name, kind, bit, keyed, merge, copy, element) name = other.name;
#define NV_NESTED_ELEMENT(name, kind, bit, keyed, merge, copy, element) \
  if (gate.Passes(bit)) list.Add(element, NV_ELEMENT_##kind(name, includeHidden));
#define NV_COUNT_FIELD(...) +1
#define NV_ASSIGN_FIELD(name, kind, bit, keyed, merge, copy, element) \
  NV_CARRY(*target, *source, false, name, bit, copy, copy, HasBit);

namespace {

template <class Object>
bool CheckAssignment(const Object* target, const Object* source) {
  if (target == nullptr || source == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return false;
  }
  return true;
}

}  // namespace

#define NV_DEFINE_NESTED(Class, FIELDS)                                            \
  Class::Class(const Class& other) : EventObject(other) {                          \
    ReadLocked locked(other.FieldLock);                                            \
    FIELDS(NV_COPY_MEMBER)                                                         \
    presence_[0] = other.presence_[0];                                             \
    hidden_[0] = other.hidden_[0];                                                 \
  }                                                                                \
  Class& Class::operator=(const Class& other) {                                    \
    AssignFrom(this, &other);                                                      \
    return *this;                                                                  \
  }                                                                                \
  bool Class::HasBit(unsigned bit) const {                                         \
    ReadLocked locked(FieldLock);                                                  \
    return PresenceTest(presence_, bit);                                           \
  }                                                                                \
  void Class::AssignFrom(Class* target, const Class* source) {                     \
    if (!CheckAssignment(target, source)) return;                                  \
    FIELDS(NV_ASSIGN_FIELD)                                                        \
    target->MarkDocumentDirty();                                                   \
  }                                                                                \
  StatusCode Class::BuildElementTree(DataElement& out, bool includeHidden) const { \
    const TreeGate gate(FieldLock, presence_, hidden_, includeHidden);             \
    DataElementList list;                                                          \
    list.Reserve(0 FIELDS(NV_COUNT_FIELD));                                        \
    FIELDS(NV_NESTED_ELEMENT)                                                      \
    out = DataElement::FromList(std::move(list));                                  \
    return StatusCode::Success;                                                    \
  }

#define NV_PREVIOUS_ACCESSORS(...) NV_NESTED_ACCESSORS(PreviousProcessNested, __VA_ARGS__)
#define NV_USER_GROUP_ACCESSORS(...) NV_NESTED_ACCESSORS(UserGroupNested, __VA_ARGS__)
#define NV_IO_SKIPPED_ACCESSORS(...) NV_NESTED_ACCESSORS(IoBytesSkippedEntryNested, __VA_ARGS__)

NV_PREVIOUS_PROCESS_FIELDS(NV_PREVIOUS_ACCESSORS)
NV_USER_GROUP_FIELDS(NV_USER_GROUP_ACCESSORS)
NV_IO_BYTES_SKIPPED_FIELDS(NV_IO_SKIPPED_ACCESSORS)

NV_DEFINE_NESTED(PreviousProcessNested, NV_PREVIOUS_PROCESS_FIELDS)
NV_DEFINE_NESTED(UserGroupNested, NV_USER_GROUP_FIELDS)
NV_DEFINE_NESTED(IoBytesSkippedEntryNested, NV_IO_BYTES_SKIPPED_FIELDS)

// The flag is cleared before the fields are read, so a setter that runs during the rebuild
// leaves the document dirty.
StatusCode PreviousProcessNested::WriteKdsDocument(uint8_t o1, uint8_t, uint8_t) {
  MarkDocumentClean();
  ResetCachedDocument();
  CachedDocument.AddVector("args");
  if (o1 == 0) return StatusCode::Success;
  if (HasArgs()) {
    for (const std::string& arg : GetArgs()) CachedDocument.AppendString("args", arg);
  }
  if (HasArgsCount()) CachedDocument.SetU32("args_count", GetArgsCount());
  if (HasPath()) CachedDocument.SetStringLogged("executable", GetPath().Text());
  return StatusCode::Success;
}

StatusCode UserGroupNested::WriteKdsDocument(uint8_t o1, uint8_t, uint8_t) {
  MarkDocumentClean();
  ResetCachedDocument();
  if (o1 == 0) return StatusCode::Success;
  if (HasId()) CachedDocument.SetU32("id", GetId());
  if (HasName()) CachedDocument.SetStringMove("name", GetName());
  return StatusCode::Success;
}

StatusCode IoBytesSkippedEntryNested::WriteKdsDocument(uint8_t o1, uint8_t, uint8_t) {
  MarkDocumentClean();
  ResetCachedDocument();
  if (o1 == 0) return StatusCode::Success;
  if (HasLength()) CachedDocument.SetU32("length", GetLength());
  if (HasOffset()) CachedDocument.SetU32("offset", GetOffset());
  return StatusCode::Success;
}

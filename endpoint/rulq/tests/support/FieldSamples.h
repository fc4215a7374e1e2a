#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DataElement.h"
#include "Event.h"
#include "NestedEvents.h"
#include "Types.h"

// One value of each field kind of the event inventories, so that a test can set every field:
//   #define NV_FIELD(name, kind, ...) event.Set##name(FieldSample<NV_KIND_##kind>());
template <class T>
T FieldSample() {
  return T{1};
}
template <>
inline bool FieldSample<bool>() {
  return true;
}
template <>
inline std::string FieldSample<std::string>() {
  return "x";
}
template <>
inline FileSystemPath FieldSample<FileSystemPath>() {
  return FileSystemPath("/x");
}
template <>
inline TextList FieldSample<TextList>() {
  return TextList{"x"};
}
template <>
inline std::shared_ptr<EventPerformanceMonitor>
FieldSample<std::shared_ptr<EventPerformanceMonitor>>() {
  return nullptr;
}
#define NV_SET_SAMPLE(name, kind, ...) item.Set##name(FieldSample<NV_KIND_##kind>());
template <>
inline std::vector<PreviousProcessNested> FieldSample<std::vector<PreviousProcessNested>>() {
  PreviousProcessNested item;
  NV_PREVIOUS_PROCESS_FIELDS(NV_SET_SAMPLE)
  return {item};
}
template <>
inline std::vector<UserGroupNested> FieldSample<std::vector<UserGroupNested>>() {
  UserGroupNested item;
  NV_USER_GROUP_FIELDS(NV_SET_SAMPLE)
  return {item};
}
template <>
inline std::vector<IoBytesSkippedEntryNested> FieldSample<std::vector<IoBytesSkippedEntryNested>>() {
  IoBytesSkippedEntryNested item;
  NV_IO_BYTES_SKIPPED_FIELDS(NV_SET_SAMPLE)
  return {item};
}
#undef NV_SET_SAMPLE

// The schema's type of a leaf element; Null for lists, arrays and empty elements.
inline RulqLib::Types::PrimitiveTypeInfo PrimitiveOfElement(uint32_t element) {
  using RulqLib::Types::PrimitiveTypeInfo;
  switch (element) {
    case DataElement::Bool:
      return PrimitiveTypeInfo::Boolean;
    case DataElement::Double:
      return PrimitiveTypeInfo::Double;
    case DataElement::Signed:
      return PrimitiveTypeInfo::SignedInteger;
    case DataElement::Unsigned:
      return PrimitiveTypeInfo::UnsignedInteger;
    case DataElement::String:
      return PrimitiveTypeInfo::String;
    default:
      return PrimitiveTypeInfo::Null;
  }
}

// Leaves of a schema type; a tree with every field set holds each of them.
inline size_t LeafCount(const RulqLib::Types::TypeInfo& type) {
  using RulqLib::Types::TypeInfo;
  if (type.kind == TypeInfo::Array) return LeafCount(*type.elementType);
  if (type.kind != TypeInfo::Object) return 1;
  size_t count = 0;
  for (const auto& [name, member] : *type.fields) count += LeafCount(member);
  return count;
}

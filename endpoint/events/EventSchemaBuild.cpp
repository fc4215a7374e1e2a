#include <string>
#include <utility>

#include "EventSchema.h"
#include "NestedEvents.h"

namespace {

using RulqLib::Types::FieldMap;
using RulqLib::Types::PrimitiveTypeInfo;
using RulqLib::Types::TypeInfo;

TypeInfo Primitive(PrimitiveTypeInfo code) { return TypeInfo::MakePrimitive(code); }


FieldMap PreviousFields();
FieldMap UserGroupFields();
FieldMap IoSkippedFields();

// The element each field kind writes (the tree writer's macros), as a schema type.
TypeInfo TypeOfKind(const std::string& kind) {
  if (kind == "Bool") return Primitive(PrimitiveTypeInfo::Boolean);
  if (kind == "U32" || kind == "I32" || kind == "U64")
    return Primitive(PrimitiveTypeInfo::UnsignedInteger);
  if (kind == "I64") return Primitive(PrimitiveTypeInfo::SignedInteger);
  if (kind == "Stat") return Primitive(PrimitiveTypeInfo::Double);
  if (kind == "Time" || kind == "Text" || kind == "Path")
    return Primitive(PrimitiveTypeInfo::String);
  if (kind == "TextList" || kind == "Caps")
    return TypeInfo::MakeArray(Primitive(PrimitiveTypeInfo::String));
  if (kind == "PreviousList") return TypeInfo::MakeArray(TypeInfo::MakeObject(PreviousFields()));
  if (kind == "UserGroupList")
    return TypeInfo::MakeArray(TypeInfo::MakeObject(UserGroupFields()));
  if (kind == "IoSkippedList")
    return TypeInfo::MakeArray(TypeInfo::MakeObject(IoSkippedFields()));
  return TypeInfo();
}

// Objects on the way are made as needed; the maps are still private to the builder.
void Insert(FieldMap& root, const std::string& path, TypeInfo leaf) {
  FieldMap* level = &root;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string step = path.substr(start, dot - start);
    if (dot == std::string::npos) {
      (*level)[step] = std::move(leaf);
      return;
    }
    TypeInfo& object = (*level)[step];
    if (object.kind != TypeInfo::Object) object = TypeInfo::MakeObject(FieldMap());
    level = object.fields.get();
    start = dot + 1;
  }
}

void InsertKind(FieldMap& root, const char* path, const char* kind) {
  if (path != nullptr) Insert(root, path, TypeOfKind(std::string(kind)));
}

#define NV_NESTED_SCHEMA(name, kind, bit, keyed, merge, copy, element) \
  InsertKind(fields, element, #kind);


FieldMap PreviousFields() {
  FieldMap fields;
  NV_PREVIOUS_PROCESS_FIELDS(NV_NESTED_SCHEMA)
  return fields;
}

FieldMap UserGroupFields() {
  FieldMap fields;
  NV_USER_GROUP_FIELDS(NV_NESTED_SCHEMA)
  return fields;
}

FieldMap IoSkippedFields() {
  FieldMap fields;
  NV_IO_BYTES_SKIPPED_FIELDS(NV_NESTED_SCHEMA)
  return fields;
}

// The host branch that every tree carries (Host::BuildElementTree).
void InsertHost(FieldMap& root) {
  for (const char* path : {"host.architecture", "host.id", "host.hostname", "host.name",
                           "host.os.Ext.variant", "host.os.family", "host.os.platform",
                           "host.os.full", "host.os.kernel", "host.os.name", "host.os.version",
                           "host.os.type"})
    Insert(root, path, Primitive(PrimitiveTypeInfo::String));
  for (const char* path : {"host.ip", "host.mac"})
    Insert(root, path, TypeInfo::MakeArray(Primitive(PrimitiveTypeInfo::String)));
}

#define NV_FIELD(name, kind, bit, keyed, merge, copy, element, ...) \
  InsertKind(fields, element, #kind);

FieldMap BaseFields() {
  FieldMap fields;
#include "EventFields.inc"
  InsertHost(fields);
  return fields;
}

TypeInfo SchemaProcessType() {
  FieldMap fields = BaseFields();
#include "ProcessEventFields.inc"
  return TypeInfo::MakeObject(std::move(fields));
}

TypeInfo SchemaFileType() {
  FieldMap fields = BaseFields();
#include "FileEventFields.inc"
  return TypeInfo::MakeObject(std::move(fields));
}

TypeInfo SchemaNetworkType() {
  FieldMap fields = BaseFields();
#include "NetworkEventFields.inc"
  return TypeInfo::MakeObject(std::move(fields));
}

#undef NV_FIELD

TypeInfo SchemaAuthenticationType() {
  FieldMap fields = BaseFields();
  Insert(fields, "source.address", Primitive(PrimitiveTypeInfo::String));
  return TypeInfo::MakeObject(std::move(fields));
}

TypeInfo SchemaTestType() {
  FieldMap fields = BaseFields();
  Insert(fields, "diagnostic_field", Primitive(PrimitiveTypeInfo::String));
  Insert(fields, "regular_field", Primitive(PrimitiveTypeInfo::String));
  return TypeInfo::MakeObject(std::move(fields));
}

}  // namespace

EventSchema EventSchema::Build() {
  EventSchema schema;
  const TypeInfo authentication = SchemaAuthenticationType();
  schema.eventTypes["authentication"] = {uint64_t{1} << 7, authentication};
  schema.eventTypes["file"] = {uint64_t{1} << 2, SchemaFileType()};
  schema.eventTypes["network"] = {uint64_t{1} << 3, SchemaNetworkType()};
  schema.eventTypes["process"] = {uint64_t{1} << 4, SchemaProcessType()};
  schema.eventTypes["session"] = {uint64_t{1} << 7, authentication};
  schema.eventTypes["test"] = {uint64_t{1} << 18, SchemaTestType()};
  bool first = true;
  for (const auto& [name, kind] : schema.eventTypes) {
    if (first)
      schema.anyFields = TypeInfo::Clone(kind.eventFields);
    else
      schema.anyFields.MergeFrom(kind.eventFields);
    first = false;
  }
  return schema;
}

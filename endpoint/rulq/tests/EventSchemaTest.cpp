#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DataElement.h"
#include "Event.h"
#include "EventSchema.h"
#include "NestedEvents.h"
#include "support/FieldSamples.h"

namespace {

using RulqLib::Types::PrimitiveTypeInfo;
using RulqLib::Types::TypeInfo;


// Every leaf the tree holds has the schema's type at its path; returns the leaves seen.
size_t ExpectAgrees(const DataElement& element, const TypeInfo& type, const std::string& path) {
  switch (element.GetType()) {
    case DataElement::List: {
      EXPECT_EQ(type.kind, TypeInfo::Object) << path;
      if (type.kind != TypeInfo::Object) return 0;
      size_t leaves = 0;
      for (const DataElementEntry& entry : element.GetList()) {
        TypeInfo member;
        if (TypeInfo::GetFieldType(type, entry.name, member) != StatusCode::Success) {
          ADD_FAILURE() << "the schema lacks " << path << "." << entry.name;
          continue;
        }
        leaves += ExpectAgrees(entry.value, member, path + "." + entry.name);
      }
      return leaves;
    }
    case DataElement::Array: {
      EXPECT_EQ(type.kind, TypeInfo::Array) << path;
      if (type.kind != TypeInfo::Array) return 0;
      // The host's address lists may be empty here; their presence and kind still count.
      if (element.GetArray().empty()) return LeafCount(*type.elementType);
      size_t leaves = 0;
      for (const DataElement& item : element.GetArray())
        leaves += ExpectAgrees(item, *type.elementType, path + "[]");
      return leaves;
    }
    default:
      EXPECT_TRUE(type.IsPrimitive(PrimitiveOfElement(element.GetType())))
          << path << " is " << TypeInfo::ToString(type) << " in the schema";
      return 1;
  }
}


template <class EventClass>
void ExpectTreeMatchesSchema(EventClass& event, const char* kind) {
  DataElementList tree;
  ASSERT_EQ(event.BuildElementTree(tree, true), StatusCode::Success);
  const EventSchema schema = EventSchema::Build();
  const TypeInfo& type = schema.eventTypes.at(kind).eventFields;
  const DataElement root = DataElement::FromList(std::move(tree));
  EXPECT_EQ(ExpectAgrees(root, type, kind), LeafCount(type)) << kind;
}

#define NV_FIELD(name, kind, ...) event.Set##name(FieldSample<NV_KIND_##kind>());

TEST(EventSchema, EveryInventoryFieldHasTheTypeTheTreeWrites) {
  {
    ProcessEvent event(false);
#include "EventFields.inc"
#include "ProcessEventFields.inc"
    ExpectTreeMatchesSchema(event, "process");
  }
  {
    FileEvent event(false);
#include "EventFields.inc"
#include "FileEventFields.inc"
    ExpectTreeMatchesSchema(event, "file");
  }
  {
    NetworkEvent event(false);
#include "EventFields.inc"
#include "NetworkEventFields.inc"
    ExpectTreeMatchesSchema(event, "network");
  }
}

#undef NV_FIELD

TEST(EventSchema, KindsMasksAndMergedFields) {
  const EventSchema schema = EventSchema::Build();
  std::vector<std::string> names;
  for (const auto& [name, kind] : schema.eventTypes) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"authentication", "file", "network", "process",
                                             "session", "test"}));
  EXPECT_EQ(schema.eventTypes.at("authentication").mask, 128u);
  EXPECT_EQ(schema.eventTypes.at("session").mask, 128u);
  EXPECT_EQ(schema.eventTypes.at("test").mask, 262144u);
  EXPECT_EQ(schema.eventTypes.at("process").mask, 16u);
  EXPECT_TRUE(TypeInfo::Equals(schema.eventTypes.at("authentication").eventFields,
                               schema.eventTypes.at("session").eventFields));
  TypeInfo out;
  const TypeInfo& network = schema.eventTypes.at("network").eventFields;
  ASSERT_EQ(TypeInfo::GetFieldType(network, "destination", out), StatusCode::Success);
  ASSERT_EQ(TypeInfo::GetFieldType(TypeInfo(out), "bytes", out), StatusCode::Success);
  EXPECT_TRUE(out.IsPrimitive(PrimitiveTypeInfo::UnsignedInteger));  // as the tree carries it
  ASSERT_EQ(TypeInfo::GetFieldType(schema.anyFields, "file", out), StatusCode::Success);
  ASSERT_EQ(TypeInfo::GetFieldType(TypeInfo(out), "inode", out), StatusCode::Success);
  EXPECT_TRUE(out.IsPrimitive(PrimitiveTypeInfo::UnsignedInteger));
  ASSERT_EQ(TypeInfo::GetFieldType(schema.anyFields, "regular_field", out), StatusCode::Success);
}

}  // namespace

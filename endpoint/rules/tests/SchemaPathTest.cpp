#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DataElement.h"
#include "Event.h"
#include "EventRecord.h"
#include "EventSchema.h"
#include "NestedEvents.h"
#include "support/FieldSamples.h"

namespace {

using RulqLib::Types::PrimitiveTypeInfo;
using RulqLib::Types::TypeInfo;


size_t ResolveAll(const DataElement& element, const TypeInfo& type, const std::string& path) {
  if (type.kind == TypeInfo::Object) {
    EXPECT_EQ(element.GetType(), DataElement::List) << path;
    size_t resolved = 0;
    for (const auto& [name, member] : *type.fields) {
      const DataElement* child = nullptr;
      if (!DataElement::FindChild(element, name, child) || child == nullptr) {
        ADD_FAILURE() << path << "." << name << " does not resolve";
        continue;
      }
      resolved += ResolveAll(*child, member, path + "." + name);
    }
    return resolved;
  }
  if (type.kind == TypeInfo::Array) {
    EXPECT_EQ(element.GetType(), DataElement::Array) << path;
    const DataElement* item = nullptr;
    // The host's address lists are the machine's and may be empty.
    if (!DataElement::GetListItem(element, 0, item)) {
      EXPECT_TRUE(path.find(".host.") != std::string::npos) << path << " is an empty array";
      return LeafCount(*type.elementType);
    }
    return ResolveAll(*item, *type.elementType, path + "[0]");
  }
  EXPECT_TRUE(type.IsPrimitive(PrimitiveOfElement(element.GetType())))
      << path << " is " << TypeInfo::ToString(type) << " in the schema";
  return 1;
}

template <class EventClass>
void ExpectEveryPathResolves(const EventClass& event, const char* kind) {
  SCOPED_TRACE(kind);
  const EventSchema schema = EventSchema::Build();
  const TypeInfo& type = schema.eventTypes.at(kind).eventFields;
  for (const bool hidden : {false, true}) {
    std::shared_ptr<RulqLib::EventRecord> record;
    ASSERT_EQ(event.BuildEventRecord(record, hidden), StatusCode::Success);
    if (!hidden) continue;  // without hidden fields some leaves are rightly absent
    EXPECT_EQ(ResolveAll(record->root, type, kind), LeafCount(type));
  }
}

#define NV_FIELD(name, kind, ...) event.Set##name(FieldSample<NV_KIND_##kind>());

TEST(SchemaPaths, EveryFieldOfEachKindResolvesWithItsType) {
  {
    ProcessEvent event(false);
#include "EventFields.inc"
#include "ProcessEventFields.inc"
    ExpectEveryPathResolves(event, "process");
  }
  {
    FileEvent event(false);
#include "EventFields.inc"
#include "FileEventFields.inc"
    ExpectEveryPathResolves(event, "file");
  }
  {
    NetworkEvent event(false);
#include "EventFields.inc"
#include "NetworkEventFields.inc"
    ExpectEveryPathResolves(event, "network");
  }
}

#undef NV_FIELD

// The record's own facts for the ancestry checks, by opcode.
TEST(SchemaPaths, ProcessRecordsCarryTheirLifecycle) {
  const struct {
    int opcode;
    RulqLib::ProcessLifecycle lifecycle;
  } cases[] = {
      {1, RulqLib::ProcessLifecycle::Created},    {9, RulqLib::ProcessLifecycle::Forked},
      {5, RulqLib::ProcessLifecycle::Executed},   {3, RulqLib::ProcessLifecycle::AlreadyRunning},
      {2, RulqLib::ProcessLifecycle::Terminated}, {4, RulqLib::ProcessLifecycle::Other},
      {-1, RulqLib::ProcessLifecycle::Other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opcode);
    auto event = MakeProcessEvent(false);
    if (c.opcode >= 0) event->SetOpcode(static_cast<uint32_t>(c.opcode));
    event->SetPid(-5);
    event->SetParentPid(12);
    event->SetTimestamp(1234);
    std::shared_ptr<RulqLib::EventRecord> record;
    ASSERT_EQ(event->BuildEventRecord(record, false), StatusCode::Success);
    EXPECT_EQ(record->lifecycle, c.lifecycle);
    EXPECT_EQ(record->kindMask, 16u);
    EXPECT_EQ(record->pid, 0xfffffffbu);
    EXPECT_EQ(record->parentPid, 12u);
    EXPECT_EQ(record->time, 1234u);
  }
}

}  // namespace

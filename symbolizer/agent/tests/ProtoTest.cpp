#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "norvane-agent-client-future.pb.h"
#include "norvane-agent-client.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;

void Count(const Descriptor* d, int& messages, int& enums) {
  if (d->options().map_entry()) return;
  ++messages;
  enums += d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) Count(d->nested_type(i), messages, enums);
}

TEST(AgentProtocol, RegistryHoldsTheThreeFiles) {
  // Touch one message of the last file so that its descriptors are linked in.
  proto::LogMessageRequest touch;
  (void)touch;
  const auto* pool = DescriptorPool::generated_pool();
  int messages = 0;
  int enums = 0;
  for (const char* name : {"norvane-agent-client-deprecated.proto", "norvane-agent-client.proto",
                           "norvane-agent-client-future.proto"}) {
    const auto* file = pool->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->package(), "proto");
    EXPECT_TRUE(file->options().cc_enable_arenas()) << name;
    enums += file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) Count(file->message_type(i), messages, enums);
  }
  EXPECT_EQ(messages, 41);
  EXPECT_EQ(enums, 13);

  const auto* service = pool->FindServiceByName("proto.NorvaneAgent");
  ASSERT_NE(service, nullptr);
  for (const char* method : {"CheckinV2", "Actions", "Checkin"}) {
    const auto* m = service->FindMethodByName(method);
    ASSERT_NE(m, nullptr) << method;
    EXPECT_TRUE(m->client_streaming() && m->server_streaming()) << method;
  }
  const auto* fetch = pool->FindMethodByName("proto.NorvaneAgentArtifact.Fetch");
  ASSERT_NE(fetch, nullptr);
  EXPECT_TRUE(fetch->server_streaming() && !fetch->client_streaming());

  const auto* observed = proto::CheckinObserved::descriptor();
  EXPECT_EQ(observed->FindFieldByNumber(4), nullptr);
  ASSERT_EQ(observed->reserved_name_count(), 1);
  EXPECT_EQ(observed->reserved_name(0), "features");
  EXPECT_TRUE(observed->FindFieldByName("version_info")->has_presence());
  EXPECT_EQ(proto::StartUpInfo::descriptor()->FindFieldByName("max_message_size")->type_name(), std::string("uint32"));
}

TEST(AgentProtocol, UnknownFieldsAndUnlistedValuesSurviveDecoding) {
  // A peer's CheckinObserved with field 4 set: the field stays unknown.
  proto::CheckinObserved observed;
  std::string wire = std::string("\x0a\x01t", 3) + std::string("\x20\x05", 2);
  ASSERT_TRUE(observed.ParseFromString(wire));
  EXPECT_EQ(observed.token(), "t");
  EXPECT_EQ(observed.GetReflection()->GetUnknownFields(observed).field_count(), 1);

  // A unit type outside the list stays a plain number.
  proto::UnitExpected unit;
  ASSERT_TRUE(unit.ParseFromString(std::string("\x10\x07", 2)));
  EXPECT_EQ(static_cast<int>(unit.type()), 7);
}

}  // namespace

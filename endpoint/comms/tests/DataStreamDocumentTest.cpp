#include "DataStreamDocument.h"

#include <gtest/gtest.h>
#include <msgpack.h>

#include <functional>
#include <string>
#include <vector>

#include "Value.h"
#include "support/DocumentLogFixture.h"
#include "support/LogCapture.h"

namespace {

Value::Map DocumentWith(const std::string& json) {
  Value::Map map;
  EXPECT_EQ(map.ParseJson(json, false), StatusCode::Success) << json;
  return map;
}

TEST(DataStreamDocumentTest, CreateNamesTheIndexAndTellsEventsAndAlertsApart) {
  struct Case {
    const char* json;
    bool rejected;
    const char* index;
    bool event;
    bool alert;
  };
  const Case cases[] = {
      {R"({"data_stream":{"type":"logs","dataset":"endpoint.events.process","namespace":"default"}})",
       false, "logs-endpoint.events.process-default", true, false},
      {R"({"data_stream":{"type":".logs","dataset":"d","namespace":"n"},"event":{"kind":"alert"}})",
       false, ".logs-d-n", true, true},
      {R"({"data_stream":{"type":"Logs","dataset":"d","namespace":"n"},"event":{"kind":"Alert"}})",
       false, "Logs-d-n", false, false},
      {R"({"data_stream":{"type":"metrics","dataset":"d","namespace":"n"}})", false, "metrics-d-n",
       false, false},
      {R"({"data_stream":{"type":"logs","dataset":"d","namespace":""}})", true, "", false, false},
      {R"({"event":{"kind":"alert"}})", true, "", false, false},
      {R"({"data_stream":"logs"})", true, "", false, false},
      // Values other than texts read as their text form, or as none.
      {R"({"data_stream":{"type":"logs","dataset":7,"namespace":true},"event":{"kind":"alert"}})",
       false, "logs-7-true", true, true},
      {R"({"data_stream":{"type":"logs","dataset":{"a":1},"namespace":"n"}})", true, "", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    LogCapture log;
    auto document = Comms::DataStreamDocument::Create(DocumentWith(c.json));
    ASSERT_TRUE(document);
    EXPECT_EQ(document->rejected, c.rejected);
    EXPECT_EQ(document->index, c.index);
    EXPECT_EQ(document->is_event, c.event);
    EXPECT_EQ(document->is_alert, c.alert);
    EXPECT_EQ(document->id.size(), c.rejected ? 0u : 24u);
    EXPECT_EQ(log.Count("Rejecting document without proper data_stream information"),
              c.rejected ? 1u : 0u);
    if (!c.rejected) {
      Value::Map back;
      EXPECT_EQ(back.ParseJson(document->document, false), StatusCode::Success);
    }
  }
}

TEST(DataStreamDocumentTest, KafkaRoutingFillsTheFieldsOnlyWhileSet) {
  const Value::Map map =
      DocumentWith(R"({"data_stream":{"type":"logs","dataset":"d","namespace":"n"}})");
  Comms::SetKafkaRouting([](const Value::Map&, Comms::DataStreamDocument& out) {
    out.kafka_topic = "t";
    out.kafka_partition = 7;
    out.kafka_partition_unassigned = false;
  });
  auto routed = Comms::DataStreamDocument::Create(map);
  Comms::SetKafkaRouting(nullptr);
  auto plain = Comms::DataStreamDocument::Create(map);
  EXPECT_EQ(routed->kafka_topic, "t");
  EXPECT_EQ(routed->kafka_partition, 7);
  EXPECT_FALSE(routed->kafka_partition_unassigned);
  EXPECT_EQ(plain->kafka_topic, "");
  EXPECT_EQ(plain->kafka_partition, 0);
  EXPECT_TRUE(plain->kafka_partition_unassigned);
  EXPECT_LT(routed->id, plain->id);
}

// A text rendered by the caller is taken over as it is; without one, or for a document that
// fails the checks, nothing changes.
TEST(DataStreamDocumentTest, CreateTakesOverATextTheCallerRendered) {
  const Value::Map map =
      DocumentWith(R"({"data_stream":{"type":"logs","dataset":"d","namespace":"n"},"n":1})");
  std::string text = R"({"rendered":"by the caller"})";
  auto given = Comms::DataStreamDocument::Create(map, &text);
  EXPECT_FALSE(given->rejected);
  EXPECT_EQ(given->document, R"({"rendered":"by the caller"})");
  EXPECT_EQ(given->index, "logs-d-n");
  EXPECT_TRUE(given->is_event);
  EXPECT_TRUE(text.empty()) << "moved, not copied";

  auto rendered = Comms::DataStreamDocument::Create(map, nullptr);
  EXPECT_EQ(rendered->document, map.ToJson());

  std::string loose = R"({"a":1})";
  EXPECT_TRUE(Comms::DataStreamDocument::Create(DocumentWith(loose), &loose)->rejected);
}

void Head(msgpack_packer& p, bool rejected = false) {
  msgpack_pack_uint8(&p, 2);
  PackText(p, "logs-d-n");
  PackText(p, "{\"a\":1}");
  PackText(p, "ABCDEFGHIJKLMNOPQRSTUVWX");
  msgpack_pack_true(&p);
  msgpack_pack_false(&p);
  rejected ? msgpack_pack_true(&p) : msgpack_pack_false(&p);
}

TEST(DataStreamDocumentTest, StoredFormsReadBackWithTheirDefaults) {
  Comms::DataStreamDocument full;
  full.index = "logs-d-n";
  full.document = std::string(300, 'x');  // past the short string headers
  full.id = "ABCDEFGHIJKLMNOPQRSTUVWX";
  full.rejected = false;
  full.is_event = true;
  full.is_alert = true;
  full.kafka_topic = "topic";
  full.kafka_key = "key";
  full.kafka_partition = 12;
  full.kafka_partition_unassigned = false;
  std::string packedFull;
  ASSERT_EQ(full.Pack(packedFull), StatusCode::Success);

  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    bool rejected;
    std::string topic;
    std::string key;
    int32_t partition;
    bool unassigned;
  };
  const std::vector<Case> cases = {
      {"form 2 in full", packedFull, true, false, "topic", "key", 12, false},
      {"form 2 without 8 to 11", Packed([](msgpack_packer& p) { Head(p); }), true, false,
       Comms::kDefaultKafkaTopic, Comms::kDefaultKafkaKey, 0, true},
      {"form 2 with a topic of the wrong type",
       Packed([](msgpack_packer& p) {
         Head(p);
         msgpack_pack_uint8(&p, 5);
         PackText(p, "key");
         msgpack_pack_uint32(&p, 3);
         msgpack_pack_false(&p);
       }),
       true, false, Comms::kDefaultKafkaTopic, "key", 3, false},
      {"form 2 rejected", Packed([](msgpack_packer& p) { Head(p, true); }), true, true,
       Comms::kDefaultKafkaTopic, Comms::kDefaultKafkaKey, 0, true},
      {"form 1", FormOne("logs-d-n", "ABCDEFGHIJKLMNOPQRSTUVWX", false),
       true, false, "", "", 0, true},
      {"form 1 of version 2",
       Packed([](msgpack_packer& p) {
         msgpack_pack_map(&p, 1);
         PackText(p, "version");
         msgpack_pack_uint8(&p, 2);
       }),
       false, true, "", "", 0, true},
      {"form number 3", Packed([](msgpack_packer& p) { msgpack_pack_uint8(&p, 3); }), false, true,
       "", "", 0, true},
      {"form 2 cut before rejected",
       Packed([](msgpack_packer& p) {
         msgpack_pack_uint8(&p, 2);
         PackText(p, "i");
         PackText(p, "d");
         PackText(p, "ABCDEFGHIJKLMNOPQRSTUVWX");
         msgpack_pack_true(&p);
       }),
       false, true, "", "", 0, true},
      {"not MessagePack", std::string("\xc1\xc1", 2), false, true, "", "", 0, true},
      {"empty", "", false, true, "", "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Comms::DataStreamDocument out;
    const StatusCode status = Comms::DataStreamDocument::Unpack(
        reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), out);
    EXPECT_EQ(status == StatusCode::Success, c.ok);
    EXPECT_EQ(out.rejected, c.rejected);
    EXPECT_EQ(out.kafka_topic, c.topic);
    EXPECT_EQ(out.kafka_key, c.key);
    EXPECT_EQ(out.kafka_partition, c.partition);
    EXPECT_EQ(out.kafka_partition_unassigned, c.unassigned);
    if (c.ok) {
      EXPECT_EQ(out.id, "ABCDEFGHIJKLMNOPQRSTUVWX");
      EXPECT_EQ(out.index, "logs-d-n");
    }
  }
  Comms::DataStreamDocument back;
  ASSERT_EQ(Comms::DataStreamDocument::Unpack(reinterpret_cast<const uint8_t*>(packedFull.data()),
                                              packedFull.size(), back),
            StatusCode::Success);
  EXPECT_EQ(back.document, full.document);
  EXPECT_TRUE(back.is_alert);
}

}  // namespace

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "Base64.h"
#include "RangeDocument.h"
#include "Resolution.h"
#include "SymbfileWriter.h"
#include "Symbfile.h"

namespace symbols {
namespace {

TEST(RangeDocumentTest, IPv6Text) {
  struct Case {
    uint64_t hi, lo;
    const char* want;
  } cases[] = {
      {0x0102030405060708ULL, 0x401000, "102:304:506:708::40:1000"},
      {0x0102030405060708ULL, 0x401020, "102:304:506:708::40:1020"},
      {0, 0, "::"},
      {0, 1, "::1"},
      {0x20010db800000000ULL, 0x0000000000000001ULL, "2001:db8::1"},
      {0x2001000000000001ULL, 0x0000000000010001ULL, "2001::1:0:0:1:1"},  // first of two equal runs
      {0x20010db800010001ULL, 0x0001000100010001ULL, "2001:db8:1:1:1:1:1:1"},  // a single zero group stays
      {0xffffffffffffffffULL, 0, "ffff:ffff:ffff:ffff::"},
  };
  for (const auto& c : cases) {
    uint8_t raw[16];
    FileID{c.hi, c.lo}.Bytes(raw);
    const std::string text = IPv6Text(raw);
    EXPECT_EQ(text, c.want);
    uint8_t back[16];
    ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), back), 1) << text;
    EXPECT_EQ(std::memcmp(raw, back, 16), 0) << text;
  }
  auto r = MakePCRange(0x0102030405060708ULL, 0x401000, 0x401020);
  EXPECT_EQ(r.gte, "102:304:506:708::40:1000");
  EXPECT_EQ(r.lt, "102:304:506:708::40:1020");
}

TEST(RangeDocumentTest, DocumentIdentifier) {
  const FileID file{0x0102030405060708ULL, 0x1112131415161718ULL};
  std::string buf;
  AppendEncodeSymbolID(buf, file, UINT64_MAX, UINT32_MAX);
  EXPECT_EQ(buf.size(), 31u);
  buf.clear();
  AppendEncodeSymbolID(buf, file, 0x401000, 2);
  EXPECT_EQ(buf, file.Bytes() + std::string("\x80\xa0\x80\x02\x02", 5));
  EXPECT_EQ(SymbolDocumentID(file, 0x401000, 2), Base64(buf));
  EXPECT_NE(SymbolDocumentID(file, 0x401000, 1), SymbolDocumentID(file, 0x401000, 2));
}

// A range read from a symbol file, written as a document and read back as a search hit,
// resolves as the range said.
TEST(RangeDocumentTest, RoundTripThroughResolution) {
  const FileID file{0x0102030405060708ULL, 0x1112131415161718ULL};
  ::symbfile::RangeV1 outer, inner;
  outer.set_setelfva(0x1000);
  outer.set_length(0x40);
  outer.set_funcref(0);
  outer.set_fileref(1);
  outer.mutable_linetable()->add_offset(0);
  outer.mutable_linetable()->add_linenumber(3);
  inner.set_deltaelfva(0x10);
  inner.set_length(0x10);
  inner.set_funcstr("in\"ner");
  inner.set_filestr("i.h");
  inner.set_callfileref(1);
  inner.set_callline(9);
  inner.set_depth(1);
  for (uint32_t o : {0u, 4u, 4u}) inner.mutable_linetable()->add_offset(o);
  for (uint32_t l : {20u, 21u, 22u}) inner.mutable_linetable()->add_linenumber(l);
  testsupport::SymbfileWriter w;
  w.Header().StringTable({"outer_fn", "o.c"}).Range(outer).Range(inner);
  MemoryStream in(w.Bytes());
  auto reader = symbfile::Reader::NewReader(in);
  ASSERT_TRUE(reader.ok());

  nlohmann::json hits = nlohmann::json::array();
  std::string offsets, lines;
  for (;;) {
    auto m = (*reader)->Next();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    if (m->End()) break;
    ExecRange doc;
    FillExecRange(doc, file, *m->range, offsets, lines);
    auto parsed = nlohmann::json::parse(doc.MarshalJSON());
    hits.push_back({{"_source", parsed}});
  }
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_FALSE(hits[0]["_source"].contains("Symbol.depth"));
  EXPECT_FALSE(hits[0]["_source"].contains("Symbol.call.line"));
  EXPECT_EQ(hits[1]["_source"]["Symbol.exec.pcrange"]["gte"], "102:304:506:708::1010");

  auto reply = SymbolsResponse::Parse(nlohmann::json{{"took", 1}, {"hits", {{"hits", hits}}}}.dump());
  ASSERT_TRUE(reply.ok());
  auto index = RangeIndex::FromResponse(*reply);
  FrameResolver resolver(index, *reply);
  auto frame = resolver.Resolve(FrameID{file, 0x1015});
  EXPECT_EQ(frame.FunctionName, (std::vector<std::string>{"outer_fn", "in\"ner"}));
  EXPECT_EQ(frame.FileName, (std::vector<std::string>{"o.c", "i.h"}));
  EXPECT_EQ(frame.LineNumber, (std::vector<uint32_t>{9, 21}));
}

TEST(RangeDocumentTest, KeyOrderAndOmissions) {
  ExecRange doc;
  doc.fileID = "AAECAwQFBgcICQoLDA0ODw";
  doc.base = 16;
  doc.length = 4;
  doc.pcRange = MakePCRange(0, 16, 20);
  EXPECT_EQ(doc.MarshalJSON(),
            "{\"kds.version\":\"1.12.0\",\"Symbol.file.id\":\"AAECAwQFBgcICQoLDA0ODw\",\"Symbol.linetable.base\":16,"
            "\"Symbol.linetable.length\":4,\"Symbol.linetable.offsets\":\"\",\"Symbol.linetable.lines\":\"\","
            "\"Symbol.exec.pcrange\":{\"gte\":\"::10\",\"lt\":\"::14\"}}");
  doc.fileName = "f.c";
  doc.functionName = "fn";
  doc.callFileName = "c.c";
  doc.callLine = 3;
  doc.depth = 1;
  const std::string text = doc.MarshalJSON();
  const char* order[] = {"kds.version", "Symbol.file.id", "Symbol.file.name", "Symbol.function.name",
                         "Symbol.call.file.name", "Symbol.call.line", "Symbol.depth", "Symbol.linetable.base"};
  size_t at = 0;
  for (const char* key : order) {
    size_t next = text.find(std::string("\"") + key + "\"");
    ASSERT_NE(next, std::string::npos) << key;
    EXPECT_GE(next, at) << key;
    at = next;
  }
}

}  // namespace
}  // namespace symbols

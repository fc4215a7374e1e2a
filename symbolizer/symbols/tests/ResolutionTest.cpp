#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Resolution.h"
#include "Uleb128.h"

namespace symbols {
namespace {

const FileID kExeA{0x0102030405060708ULL, 0x1112131415161718ULL};
const FileID kExeB{0x0102030405060708ULL, 0x2122232425262728ULL};

std::string Encoded(const std::vector<uint32_t>& values) {
  std::string out;
  return uleb128::EncodeArrayBase64(out, values);
}

nlohmann::json Doc(const FileID& file, const std::string& func, const std::string& fileName, uint64_t base,
                   uint64_t length, uint32_t depth, const std::string& offsets, const std::string& lines,
                   const std::string& callFile = "", uint32_t callLine = 0) {
  nlohmann::json src = {{"kds.version", "1.12.0"},
                        {"Symbol.file.id", file.Base64()},
                        {"Symbol.function.name", func},
                        {"Symbol.file.name", fileName},
                        {"Symbol.linetable.base", base},
                        {"Symbol.linetable.length", length},
                        {"Symbol.linetable.offsets", offsets},
                        {"Symbol.linetable.lines", lines},
                        {"Symbol.exec.pcrange", {{"gte", "::1"}, {"lt", "::2"}}}};
  if (depth != 0) src["Symbol.depth"] = depth;
  if (!callFile.empty()) src["Symbol.call.file.name"] = callFile;
  if (callLine != 0) src["Symbol.call.line"] = callLine;
  return {{"_index", "profiling-symbols-global"}, {"_id", func}, {"_source", src}};
}

SymbolsResponse Reply(const std::vector<nlohmann::json>& hits) {
  nlohmann::json reply = {{"took", 3}, {"timed_out", false}, {"hits", {{"hits", hits}}}};
  auto r = SymbolsResponse::Parse(reply.dump());
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return std::move(*r);
}

TEST(ResolutionTest, FramesResolveToChains) {
  const SymbolsResponse reply = Reply({
      Doc(kExeA, "main", "a.c", 0x1000, 0x10, 0, Encoded({0, 4}), Encoded({10, 11})),
      Doc(kExeA, "inner", "i.c", 0x2000, 0x20, 1, Encoded({0, 8}), Encoded({30, 31}), "o.c", 7),
      Doc(kExeA, "outer", "o.c", 0x2000, 0x100, 0, Encoded({0}), Encoded({5})),
      Doc(kExeA, "broken", "b.c", 0x3000, 0x10, 0, "not base64!", Encoded({1})),
      Doc(kExeA, "late", "l.c", 0x4000, 0x10, 0, Encoded({8}), Encoded({50})),
      Doc(kExeB, "other", "z.c", 0x1000, 0x10, 0, Encoded({0}), Encoded({99})),
  });
  ASSERT_EQ(reply.took, 3);
  ASSERT_EQ(reply.docs.size(), 6u);
  const RangeIndex index = makeIntervalTreeFromResponse(reply);
  FrameResolver resolver(index, reply);

  // Nested ranges come out outermost first.
  auto nested = getMatchesFromIntervalTree(index, reply, FrameID{kExeA, 0x2009});
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(reply.Text(nested[0]->functionName), "outer");
  EXPECT_EQ(reply.Text(nested[1]->functionName), "inner");

  struct Case {
    FileID file;
    uint64_t address;
    std::vector<std::string> files, functions;
    std::vector<uint32_t> lines;
  } cases[] = {
      {kExeA, 0x1003, {"a.c"}, {"main"}, {10}},
      {kExeA, 0x1004, {"a.c"}, {"main"}, {11}},
      {kExeA, 0x100f, {"a.c"}, {"main"}, {11}},
      {kExeA, 0x1010, {}, {}, {}},
      {kExeA, 0x2009, {"o.c", "i.c"}, {"outer", "inner"}, {7, 31}},
      {kExeA, 0x2050, {"o.c"}, {"outer"}, {5}},
      {kExeA, 0x3001, {"b.c"}, {"broken"}, {0}},
      {kExeA, 0x4002, {"l.c"}, {"late"}, {0}},
      // Same address, other executable: only its own ranges.
      {kExeB, 0x1003, {"z.c"}, {"other"}, {99}},
      {FileID{9, 9}, 0x1003, {}, {}, {}},
  };
  for (const auto& c : cases) {
    StackFrame frame = resolver.Resolve(FrameID{c.file, c.address});
    SCOPED_TRACE(c.address);
    EXPECT_EQ(frame.FileName, c.files);
    EXPECT_EQ(frame.FunctionName, c.functions);
    EXPECT_EQ(frame.LineNumber, c.lines);
  }
}

TEST(ResolutionTest, LineTableErrors) {
  SymbolsResponseBuilder builder;
  auto add = [&](std::string_view offsets, std::string_view lines) {
    SymbolsResponseBuilder::Doc doc;
    doc.offsets = offsets;
    doc.lines = lines;
    doc.base = 0x100;
    doc.length = 0x10;
    builder.Add(doc);
  };
  const std::string two = Encoded({2, 2});
  add("", "");
  add("*", two);
  add("gA", two);  // 0x80: a value cut short
  add(two, "*");
  add(two, Encoded({1}));
  add(two, two);
  const SymbolsResponse reply = builder.Finish();
  struct Case {
    size_t doc;
    uint64_t address;
    std::string error;  // empty: line 2
  } cases[] = {
      {0, 0x105, "unexpected number of offsets 0"},
      {1, 0x105, "failed to decode offsets: failed to decode array (base64): illegal base64 data at input byte 0"},
      {2, 0x105, "failed to decode offsets: failed to decode array (uleb128): unexpected EOF"},
      {3, 0x105, "failed to decode lines: failed to decode array (base64): illegal base64 data at input byte 0"},
      {4, 0x105, "mismatching array sizes (2 vs 1)"},
      {5, 0x101, "failed to find line number for address 0x101"},
      {5, 0x104, ""},
  };
  for (const auto& c : cases) {
    auto line = extractLineNumber(reply, reply.docs[c.doc], c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(line.ok()) << line.error().Message();
      EXPECT_EQ(*line, 2u);
    } else {
      ASSERT_FALSE(line.ok());
      EXPECT_EQ(line.error().Message(), c.error);
    }
  }
  auto values = arrayDecode("AH-AAawC");
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(*values, (std::vector<uint64_t>{0, 127, 128, 300}));
}

TEST(ResolutionTest, RejectsMalformedReplies) {
  const char* bad[] = {
      "",
      "[]",
      "{\"hits\":{\"hits\":[{\"_source\":{\"Symbol.depth\":\"x\"}}]}}",
      "{\"hits\":{\"hits\":[{\"_source\":{\"Symbol.depth\":4294967296}}]}}",
      "{\"hits\":{\"hits\":[]}} trailing",
      "{\"hits\":{\"hits\":[{\"_source\":{\"Symbol.file.name\":3}}]}}",
  };
  for (const char* text : bad) EXPECT_FALSE(SymbolsResponse::Parse(text).ok()) << text;
  auto escaped = SymbolsResponse::Parse(
      "{\"hits\":{\"hits\":[{\"_source\":{\"Symbol.function.name\":\"a\\\"b\\u00e9\",\"extra\":[1,{}]}}]}}");
  ASSERT_TRUE(escaped.ok()) << escaped.error().Message();
  EXPECT_EQ(escaped->Text(escaped->docs[0].functionName), "a\"b\xc3\xa9");
}

}  // namespace
}  // namespace symbols

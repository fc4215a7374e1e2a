#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <functional>

#include "SymbfileWriter.h"
#include "Symbfile.h"
#include "Zstd.h"

namespace symbols::symbfile {
namespace {

using testsupport::SymbfileWriter;

::symbfile::RangeV1 MakeRange(int64_t delta, bool absolute, const std::string& func, uint32_t funcRef = 0) {
  ::symbfile::RangeV1 r;
  if (absolute) r.set_setelfva(uint64_t(delta));
  else r.set_deltaelfva(delta);
  if (func.empty()) r.set_funcref(funcRef);
  else r.set_funcstr(func);
  r.set_length(0x10);
  return r;
}

::symbfile::ReturnPadV1 MakePad(int64_t delta, std::vector<uint32_t> funcs) {
  ::symbfile::ReturnPadV1 p;
  p.set_deltaelfva(delta);
  for (uint32_t f : funcs) {
    p.add_func(f);
    p.add_file(0);
    p.add_line(f + 1);
  }
  return p;
}

std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#" PRIx64, v);
  return buf;
}

// Every record as one line, then "end" or the error text.
std::vector<std::string> Trace(Reader& reader) {
  std::vector<std::string> out;
  std::vector<std::string_view> names;
  for (;;) {
    auto m = reader.Next();
    if (!m.ok()) {
      out.push_back("error: " + m.error().Message());
      return out;
    }
    if (m->End()) {
      out.push_back("end");
      return out;
    }
    if (m->range) {
      out.push_back("R " + Hex(m->range->Base()) + " " + std::string(m->range->FunctionName()));
    } else {
      names.clear();
      m->pad->FunctionNames(names);
      std::string line = "P " + Hex(m->pad->Base());
      for (auto n : names) line += " " + std::string(n);
      out.push_back(line);
    }
  }
}

enum class Mode { Raw, Zstd };

std::vector<std::string> ReadAll(const std::string& bytes, Mode mode) {
  std::string data = mode == Mode::Zstd ? testsupport::ZstdCompress(bytes) : bytes;
  MemoryStream in(data);
  auto reader = mode == Mode::Zstd ? Reader::NewStream(in) : Reader::NewReader(in);
  if (!reader.ok()) return {"open: " + reader.error().Message()};
  return Trace(**reader);
}

TEST(SymbfileReaderTest, Framing) {
  const std::string rangeBody = MakeRange(0x1000, true, "f").SerializeAsString();
  struct Case {
    const char* name;
    std::function<void(SymbfileWriter&)> build;
    std::vector<std::string> want;
  } cases[] = {
      {"header only", [](SymbfileWriter& w) { w.Header(); }, {"end"}},
      {"magic only", [](SymbfileWriter&) {}, {"error: file doesn't contain a header"}},
      {"range first", [&](SymbfileWriter& w) { w.Record(2, rangeBody); }, {"error: first message isn't the header"}},
      {"second header", [](SymbfileWriter& w) { w.Header().Header(); },
       {"error: encountered header in the middle of a file"}},
      {"unknown types skipped",
       [&](SymbfileWriter& w) { w.Header().Record(0, "abc").Record(7, std::string(300, 'x')).Record(2, rangeBody); },
       {"R 0x1000 f", "end"}},
      {"addresses",
       [](SymbfileWriter& w) {
         ::symbfile::RangeV1 keep;
         keep.set_funcstr("k");
         w.Header()
             .Range(MakeRange(0x1000, true, "a"))
             .Range(MakeRange(0x20, false, "b"))
             .Range(MakeRange(-0x10, false, "c"))
             .Range(keep)
             .StringTable({"s0", "s1"})
             .ReturnPad(MakePad(8, {1}))
             .Range(MakeRange(-0x18, false, "d"));
       },
       {"R 0x1000 a", "R 0x1020 b", "R 0x1010 c", "R 0x1010 k", "P 0x1018 s1", "R 0x1000 d", "end"}},
      {"string tables",
       [](SymbfileWriter& w) {
         w.Header()
             .Range(MakeRange(1, true, "", 0))
             .StringTable({"one", "two"})
             .Range(MakeRange(1, false, "", 1))
             .Range(MakeRange(1, false, "", 2))
             .ReturnPad(MakePad(1, {0, 2}))
             .StringTable({"new"})
             .Range(MakeRange(1, false, "", 0))
             .ReturnPad(MakePad(1, {0}));
       },
       {"R 0x1 ", "R 0x2 two", "R 0x3 ", "P 0x4", "R 0x5 new", "P 0x6 new", "end"}},
      {"string table with fields of other kinds",
       [](SymbfileWriter& w) {
         w.Header()
             .Record(4, std::string("\x0a\x01" "a" "\x10\x05" "\x0a\x00" "\x0a\x02" "bc" "\x1d" "abcd", 16))
             .Range(MakeRange(1, true, "", 0))
             .Range(MakeRange(1, false, "", 1))
             .Range(MakeRange(1, false, "", 2))
             .Range(MakeRange(1, false, "", 3));
       },
       {"R 0x1 a", "R 0x2 ", "R 0x3 bc", "R 0x4 ", "end"}},
      {"string table not UTF-8", [](SymbfileWriter& w) { w.Header().Record(4, "\x0a\x02\xc3\x28"); },
       {"error: failed to unmarshal message: invalid StringTableV1"}},
      {"string table cut inside a string", [](SymbfileWriter& w) { w.Header().Record(4, "\x0a\x05" "ab"); },
       {"error: failed to unmarshal message: invalid StringTableV1"}},
      {"cut after length", [](SymbfileWriter& w) { w.Header().Raw("\x05"); }, {"error: EOF"}},
      {"cut inside length", [](SymbfileWriter& w) { w.Header().Raw("\x85"); }, {"error: unexpected EOF"}},
      {"cut inside body", [&](SymbfileWriter& w) { w.Header().Raw("\x05\x02" "ab"); }, {"error: unexpected EOF"}},
      {"cut before large body", [&](SymbfileWriter& w) { w.Header().Raw("\x80\x80\x80\x08\x02"); },
       {"error: unexpected EOF"}},
      {"length over limit", [&](SymbfileWriter& w) { w.Header().Raw("\x81\x80\x80\x20\x02"); },
       {"error: record of 67108865 bytes exceeds the limit of 67108864"}},
      {"bad body", [&](SymbfileWriter& w) { w.Header().Record(2, "\xff\xff"); },
       {"error: failed to unmarshal message: invalid RangeV1"}},
  };
  for (const auto& c : cases) {
    SymbfileWriter w;
    c.build(w);
    for (Mode mode : {Mode::Raw, Mode::Zstd}) {
      EXPECT_EQ(ReadAll(w.Bytes(), mode), c.want) << c.name << (mode == Mode::Zstd ? " (zstd)" : " (raw)");
    }
  }
}

TEST(SymbfileReaderTest, OpeningAndEndKinds) {
  struct Case {
    std::string bytes;
    std::string error;
    ErrorKind kind;
  } cases[] = {
      {"symbf", "failed to read from stream: unexpected EOF", ErrorKind::UnexpectedEnd},
      {"", "failed to read from stream: EOF", ErrorKind::EndOfStream},
      {"symbfilX", "data is not in symbfile format", ErrorKind::Other},
  };
  for (const auto& c : cases) {
    MemoryStream in(c.bytes);
    auto r = Reader::NewReader(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_TRUE(c.kind == ErrorKind::Other || r.error().Is(c.kind)) << c.error;
  }

  SymbfileWriter w;
  w.Header().Raw("\x05");
  MemoryStream in(w.Bytes());
  auto reader = Reader::NewReader(in);
  ASSERT_TRUE(reader.ok());
  auto m = (*reader)->Next();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Kind(), ErrorKind::EndOfStream);

  // A clean end stays a clean end.
  SymbfileWriter done;
  done.Header();
  MemoryStream again(done.Bytes());
  auto r2 = Reader::NewReader(again);
  ASSERT_TRUE(r2.ok());
  for (int i = 0; i < 3; ++i) {
    auto next = (*r2)->Next();
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(next->End());
  }
}

TEST(SymbfileReaderTest, BodiesUpTo256BytesUseTheReadersBuffer) {
  for (size_t target : {256u, 257u}) {
    ::symbfile::RangeV1 r;
    r.set_setelfva(0x1000);
    // The address takes 3 bytes; a tag and a two-byte length precede the text.
    r.set_funcstr(std::string(target - 6, 'n'));
    ASSERT_EQ(r.ByteSizeLong(), target);
    SymbfileWriter w;
    w.Header().Range(r).Range(r);
    MemoryStream in(w.Bytes());
    auto reader = Reader::NewReader(in);
    ASSERT_TRUE(reader.ok());
    auto trace = Trace(**reader);
    ASSERT_EQ(trace.size(), 3u) << trace.back();
    EXPECT_EQ((*reader)->LargeBodies(), target == 256 ? 0u : 2u);
  }
}

TEST(SymbfileReaderTest, RangeAccessors) {
  ::symbfile::RangeV1 r;
  r.set_setelfva(0x401000);
  r.set_length(0x20);
  r.set_funcref(0);
  r.set_filestr("a.c");
  r.set_callfileref(1);
  r.set_callline(7);
  r.set_depth(2);
  r.mutable_linetable()->add_offset(0);
  r.mutable_linetable()->add_offset(4);
  r.mutable_linetable()->add_linenumber(10);
  r.mutable_linetable()->add_linenumber(11);
  SymbfileWriter w;
  w.Header().StringTable({"main", "o.c"}).Range(r);
  MemoryStream in(w.Bytes());
  auto reader = Reader::NewReader(in);
  ASSERT_TRUE(reader.ok());
  auto m = (*reader)->Next();
  ASSERT_TRUE(m.ok() && m->range);
  const Range& got = *m->range;
  EXPECT_EQ(got.Base(), 0x401000u);
  EXPECT_EQ(got.Length(), 0x20u);
  EXPECT_EQ(got.FunctionName(), "main");
  EXPECT_EQ(got.FileName(), "a.c");
  EXPECT_EQ(got.CallFileName(), "o.c");
  EXPECT_EQ(got.CallLine(), 7u);
  EXPECT_EQ(got.Depth(), 2u);
  EXPECT_EQ(std::vector<uint32_t>(got.Offsets().begin(), got.Offsets().end()), (std::vector<uint32_t>{0, 4}));
  EXPECT_EQ(std::vector<uint32_t>(got.LineNumbers().begin(), got.LineNumbers().end()),
            (std::vector<uint32_t>{10, 11}));
}

// Counts closes, to see which streams a reader closes.
class ClosingStream : public MemoryStream {
 public:
  ClosingStream(std::string_view data, int& closes) : MemoryStream(data), closes_(closes) {}
  Error Close() override {
    ++closes_;
    return {};
  }

 private:
  int& closes_;
};

TEST(SymbfileReaderTest, CompressedStreams) {
  SymbfileWriter w;
  w.Header().Range(MakeRange(0x1000, true, "f"));
  const std::string packed = w.Compressed();

  int closes = 0;
  {
    ClosingStream in(packed, closes);
    auto reader = Reader::NewStream(in);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(Trace(**reader), (std::vector<std::string>{"R 0x1000 f", "end"}));
    EXPECT_FALSE((*reader)->Close());
    EXPECT_EQ(closes, 0);
  }
  {
    auto reader = Reader::NewStreamCloser(std::make_unique<ClosingStream>(packed, closes));
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(Trace(**reader), (std::vector<std::string>{"R 0x1000 f", "end"}));
    EXPECT_FALSE((*reader)->Close());
    EXPECT_EQ(closes, 1);
  }
  {
    // Cut inside the compressed frame.
    const std::string cut = packed.substr(0, packed.size() - 3);
    MemoryStream in(cut);
    auto reader = Reader::NewStream(in);
    std::vector<std::string> trace = reader.ok() ? Trace(**reader) : std::vector<std::string>{reader.error().Message()};
    ASSERT_FALSE(trace.empty());
    EXPECT_NE(trace.back().find("unexpected EOF"), std::string::npos) << trace.back();
  }
  {
    // Plain symbol file bytes are not a zstd stream.
    MemoryStream in(w.Bytes());
    auto reader = Reader::NewStream(in);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().Message().rfind("failed to read from stream: zstd: ", 0), 0u) << reader.error().Message();
  }
}

}  // namespace
}  // namespace symbols::symbfile

#include <gtest/gtest.h>

#include "Internal.h"
#include "Render.h"
#include "Types.h"

using namespace kelvara;

namespace {

TEST(MergeTest, HandlingModes) {
  struct Case {
    const char* name;
    const char* dst;
    const char* src;
    OptionList opts;
    const char* want;
  } cases[] = {
      {"dicts merge", "a: {c: 2}", "a: {b: 1}", {}, "{a:{b:1,c:2}}"},
      {"scalar replaces", "a: {c: 2}", "a: 3", {}, "{a:3}"},
      {"dict replaces scalar", "a: 3", "a: {c: 2}", {}, "{a:{c:2}}"},
      {"arrays by index", "[1, 2, 3]", "[9]", {}, "[9,2,3]"},
      {"longer source", "[1]", "[7, 8]", {}, "[7,8]"},
      {"append", "[1, 2]", "[3]", {MergeAppend}, "[1,2,3]"},
      {"prepend", "[1, 2]", "[3]", {MergePrepend}, "[3,1,2]"},
      {"replace", "[1, 2]", "[3]", {MergeReplace}, "[3]"},
      {"replace arrays", "[1, 2]", "[3]", {MergeReplaceArrays}, "[3]"},
      {"empty append", "[1, 2]", "[]", {MergeAppend}, "[1,2]"},
      {"empty prepend", "[1, 2]", "[]", {MergePrepend}, "[1,2]"},
      {"empty replace", "[1, 2]", "[]", {MergeReplace}, "[1,2]"},
      {"replace dict", "{a: 1, b: 2}", "{c: 3}", {MergeReplace}, "{c:3}"},
      {"replace with empty dict", "{a: 1, b: 2}", "{}", {MergeReplace}, "{a:1,b:2}"},
      {"replace arrays merges dicts", "{a: 1, l: [1, 2]}", "{b: 2, l: [3]}", {MergeReplaceArrays}, "{a:1,b:2,l:[3]}"},
      {"nil keeps dict", "a: {b: 1}", "a: null", {}, "{a:{b:1}}"},
      {"nil replaces scalar", "a: 1", "a: null", {}, "{a:null}"},
      {"dict over nil", "a: null", "a: {b: 1}", {}, "{a:{b:1}}"},
      {"nil over nil", "a: null", "a: null", {}, "{a:null}"},
      {"nested append", "a: {l: [1]}", "a: {l: [2]}", {MergeAppend}, "{a:{l:[1,2]}}"},
  };
  for (const auto& c : cases) {
    ConfigPtr dst = Yaml(c.dst), src = Yaml(c.src);
    ASSERT_TRUE(dst && src) << c.name;
    ASSERT_FALSE(dst->Merge(src, c.opts)) << c.name;
    EXPECT_EQ(Render(dst), c.want) << c.name;
  }
  // nil over nil gives an empty configuration, which reifies as null.
  auto dst = Yaml("a: null");
  ASSERT_FALSE(dst->Merge(Yaml("a: null")));
  EXPECT_EQ(dst->entry("a")->kind(), ValueKind::Sub);
}

TEST(MergeTest, DictionaryBesideArray) {
  auto dst = Yaml("[1, 2]");
  ASSERT_FALSE(dst->Merge(Yaml("{a: 1}")));
  EXPECT_EQ(dst->arraySize(), 2u);
  EXPECT_EQ(Render(dst), "{0:1,1:2,a:1}");
}

TEST(MergeTest, CopiesDoNotShareWithSource) {
  auto src = Yaml("a: {b: 1}");
  auto dst = Config::New();
  ASSERT_FALSE(dst->Merge(src));
  EXPECT_NE(dst->entry("a")->sub().get(), src->entry("a")->sub().get());
  EXPECT_EQ(dst->entry("a")->sub()->ctx.parent.lock(), dst);
}

TEST(MergeTest, DottedKeys) {
  auto c = Config::New();
  ASSERT_FALSE(c->Merge(Any(Any::Dict{{"a.b", Any(uint64_t(1))}, {"a", Any(Any::Dict{{"c", Any(uint64_t(2))}})}}),
                        {PathSep(".")}));
  EXPECT_EQ(Render(c), "{a:{b:1,c:2}}");

  auto plain = Config::New();
  ASSERT_FALSE(plain->Merge(Any(Any::Dict{{"a.b", Any(uint64_t(1))}})));
  EXPECT_EQ(Render(plain), "{a.b:1}");

  // Dictionary order puts "a" before "a.b": the path runs through a number.
  auto bad = Config::New();
  Err e = bad->Merge(Any(Any::Dict{{"a", Any(uint64_t(1))}, {"a.b", Any(uint64_t(2))}}), {PathSep(".")});
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonExpectedObject);
  EXPECT_EQ(bad->dictSize(), 0u);
}

struct Port {
  std::string Name;
  uint16_t Port = 0;
  int Skipped = 7;
  int hidden = 9;
  std::chrono::nanoseconds Period{};
  int64_t Neg = 0;
  std::shared_ptr<int> Ptr;
};
void kelvara_describe(RecordBuilder<Port>& b) {
  b.field("Name", &Port::Name)
      .field("Port", &Port::Port, R"(config:"port.number")")
      .field("Skipped", &Port::Skipped, R"(config:",ignore")")
      .field("hidden", &Port::hidden)
      .field("Period", &Port::Period)
      .field("Neg", &Port::Neg)
      .field("Ptr", &Port::Ptr);
}

TEST(MergeTest, TypedRecords) {
  Port p;
  p.Name = "svc";
  p.Port = 5;
  p.Period = std::chrono::seconds(90);
  p.Neg = -5;
  ConfigPtr c;
  ASSERT_FALSE(NewFrom(p, {PathSep(".")}, c));
  EXPECT_EQ(Render(c), "{name:\"svc\",neg:-5i,period:\"1m30s\",port:{number:5},ptr:null}");

  // Zero values replace what the destination held; a null pointer keeps a dictionary.
  auto dst = Yaml("name: old\nport: {number: 80}\nptr: {x: 1}");
  Port zero;
  ASSERT_FALSE(dst->Merge(Typed(zero), {PathSep(".")}));
  EXPECT_EQ(Render(dst), "{name:\"\",neg:0i,period:\"0s\",port:{number:0},ptr:{x:1}}");
}

struct Inner {
  int64_t X = 0;
};
void kelvara_describe(RecordBuilder<Inner>& b) { b.field("X", &Inner::X); }
struct Outer {
  Inner In;
  std::map<std::string, int64_t> Extra;
  std::string Text;
  std::shared_ptr<Inner> Null;
};
void kelvara_describe(RecordBuilder<Outer>& b) {
  b.field("In", &Outer::In, R"(config:",inline")")
      .field("Extra", &Outer::Extra, R"(config:",squash")")
      .field("Text", &Outer::Text, R"(config:"text")")
      .field("Null", &Outer::Null, R"(config:",inline")");
}
struct BadInline {
  std::string Text;
};
void kelvara_describe(RecordBuilder<BadInline>& b) { b.field("Text", &BadInline::Text, R"(config:",inline")"); }

TEST(MergeTest, SquashAndErrors) {
  Outer o;
  o.In.X = 3;
  o.Extra = {{"y", 4}};
  o.Text = "t";
  ConfigPtr c;
  Err e = NewFrom(o, {}, c);
  ASSERT_TRUE(e);  // the null pointer field marked inline
  EXPECT_NE(e->Text().find("require map or struct when squash merging 'Null'"), std::string::npos) << e->Text();
  o.Null = std::make_shared<Inner>();
  e = NewFrom(o, {}, c);  // both inlined records set x
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "duplicate key accessing 'x'");

  BadInline b;
  e = NewFrom(b, {}, c);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Class(), ClassImplementation);

  std::map<int, int> intKeys{{1, 2}};
  e = NewFrom(intKeys, {}, c);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonKeyNotString);

  int64_t scalar = 1;
  e = NewFrom(scalar, {}, c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "type 'int64' is not supported on top level of config, only dictionary or list");
  e = NewFrom(Any(std::string("abc")), {MetaData("f.yml")}, c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(),
            "type 'string' is not supported on top level of config, only dictionary or list (source:'f.yml')");

  std::shared_ptr<Inner> null;
  e = NewFrom(null, {}, c);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonTypeMismatch);
}

TEST(MergeTest, IntegerSigns) {
  ConfigPtr c;
  std::map<std::string, int64_t> m{{"pos", 5}, {"neg", -5}, {"zero", 0}};
  ASSERT_FALSE(NewFrom(m, {}, c));
  EXPECT_EQ(c->entry("pos")->kind(), ValueKind::Uint);
  EXPECT_EQ(c->entry("neg")->kind(), ValueKind::Int);
  EXPECT_EQ(c->entry("zero")->kind(), ValueKind::Int);
}

TEST(MergeTest, VarExpMakesDynamicValues) {
  struct Case {
    const char* text;
    OptionList opts;
    ValueKind kind;
  } cases[] = {
      {"${a}", {doVarExp}, ValueKind::Dynamic},
      {"plain", {doVarExp}, ValueKind::String},
      {"x ${a} y", {doVarExp}, ValueKind::Dynamic},
      {"${a}", {}, ValueKind::String},
      {"x ${a} y", {}, ValueKind::String},
  };
  for (const auto& c : cases) {
    ConfigPtr cfg;
    ASSERT_FALSE(NewFrom(Any(Any::Dict{{"k", Any(std::string(c.text))}}), c.opts, cfg));
    EXPECT_EQ(cfg->entry("k")->kind(), c.kind) << c.text;
  }
  ConfigPtr cfg;
  Err e = NewFrom(Any(Any::Dict{{"k", Any(std::string("${a"))}}), {doVarExp}, cfg);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "missing '}' parsing splice accessing config");
}

TEST(MergeTest, FieldRules) {
  struct Case {
    const char* name;
    OptionList opts;
    const char* want;
  } cases[] = {
      {"rule split by separator", {PathSep("."), FieldsReplace({"a.b"})}, "{a:{b:[3],c:[3,2]}}"},
      {"rule before separator", {FieldsReplace({"a.b"}), PathSep(".")}, "{a:{b:[3,2],c:[3,2]}}"},
      {"star suffix is the same rule", {PathSep("."), FieldsReplace({"a.b.*"})}, "{a:{b:[3],c:[3,2]}}"},
      {"append at any depth", {PathSep("."), FieldsAppend({"**.b"})}, "{a:{b:[1,2,3],c:[3,2]}}"},
      {"later rule wins", {PathSep("."), FieldsAppend({"a.b"}), FieldsPrepend({"a.b"})}, "{a:{b:[3,1,2],c:[3,2]}}"},
      {"rule reaches down unnamed levels", {PathSep("."), FieldsAppend({"c"})}, "{a:{b:[3,2],c:[1,2,3]}}"},
  };
  for (const auto& c : cases) {
    auto dst = Yaml("a: {b: [1, 2], c: [1, 2]}");
    ASSERT_FALSE(dst->Merge(Yaml("a: {b: [3], c: [3]}"), c.opts)) << c.name;
    EXPECT_EQ(Render(dst), c.want) << c.name;
  }
  auto top = Yaml("b: [1]");
  ASSERT_FALSE(top->Merge(Yaml("b: [2]"), {PathSep("."), FieldsAppend({"**.b"})}));
  EXPECT_EQ(Render(top), "{b:[1,2]}");
  auto hosts = Yaml("output: {hosts: [a]}");
  ASSERT_FALSE(hosts->Merge(Yaml("output: {hosts: [b]}"), {PathSep("."), FieldsAppend({"hosts"})}));
  EXPECT_EQ(Render(hosts), "{output:{hosts:[\"a\",\"b\"]}}");
  auto named = Yaml("output: {hosts: [a]}");
  ASSERT_FALSE(named->Merge(Yaml("output: {hosts: [b]}"), {PathSep("."), FieldsAppend({"hosts"}), FieldsMerge({"output"})}));
  EXPECT_EQ(Render(named), "{output:{hosts:[\"b\"]}}");
}

}  // namespace

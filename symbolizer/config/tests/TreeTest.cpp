#include <gtest/gtest.h>

#include <cmath>

#include "Config.h"
#include "Internal.h"
#include "Options.h"

using namespace kelvara;

namespace {

ValuePtr I(int64_t i) { return Value::newInt({}, nullptr, i); }
ValuePtr U(uint64_t u) { return Value::newUint({}, nullptr, u); }
ValuePtr F(double f) { return Value::newFloat({}, nullptr, f); }
ValuePtr S(std::string s) { return Value::newString({}, nullptr, std::move(s)); }
ValuePtr B(bool b) { return Value::newBool({}, nullptr, b); }
ValuePtr N() { return Value::newNil({}, nullptr); }

TEST(TreeTest, IntegerConversions) {
  Options o;
  struct Case {
    ValuePtr v;
    Err reason;  // null: ok
    int64_t want;
  } cases[] = {
      {U(9223372036854775807ULL), nullptr, INT64_MAX},
      {U(9223372036854775808ULL), ReasonIntegerOverflow, 0},
      {F(3.9), nullptr, 3},
      {F(-3.9), nullptr, -3},
      {F(9223372036854775808.0), ReasonIntegerOverflow, 0},
      {F(-9223372036854775808.0), nullptr, INT64_MIN},
      {F(NAN), ReasonIntegerOverflow, 0},
      {B(true), ReasonTypeMismatch, 0},
      {N(), ReasonTypeMismatch, 0},
      {S("0x1F"), nullptr, 31},
  };
  for (const auto& c : cases) {
    int64_t got = 7;
    Err e = c.v->toInt(o, got);
    EXPECT_EQ(e, c.reason) << (e ? e->Text() : "ok");
    EXPECT_EQ(got, c.want);
  }
  int64_t dummy;
  Err e = S("9223372036854775808")->toInt(o, dummy);
  ASSERT_TRUE(e);
  EXPECT_NE(e->Text().find("out of range"), std::string::npos);
}

TEST(TreeTest, UnsignedAndFloatConversions) {
  Options o;
  struct Case {
    ValuePtr v;
    Err reason;
    uint64_t want;
  } cases[] = {
      {I(-1), ReasonNegativeValue, 0},
      {F(-0.5), ReasonNegativeValue, 0},
      {F(1e19), nullptr, 10000000000000000000ULL},
      {F(18446744073709551616.0), ReasonIntegerOverflow, 0},
      {F(2.9), nullptr, 2},
      {I(5), nullptr, 5},
      {S("9223372036854775808"), nullptr, 9223372036854775808ULL},
      {B(false), ReasonTypeMismatch, 0},
  };
  for (const auto& c : cases) {
    uint64_t got = 7;
    EXPECT_EQ(c.v->toUint(o, got), c.reason);
    EXPECT_EQ(got, c.want);
  }
  uint64_t u;
  EXPECT_TRUE(S("-1")->toUint(o, u));
  EXPECT_NE(S("-1")->toUint(o, u), ReasonNegativeValue);

  double d = 0;
  EXPECT_FALSE(U(3)->toFloat(o, d));
  EXPECT_EQ(d, 3.0);
  EXPECT_EQ(B(true)->toFloat(o, d), ReasonTypeMismatch);
  bool b = false;
  EXPECT_EQ(I(1)->toBool(o, b), ReasonTypeMismatch);
  EXPECT_FALSE(S("True")->toBool(o, b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(S("on")->toBool(o, b));
}

TEST(TreeTest, TextsAndKinds) {
  Options o;
  struct Case {
    ValuePtr v;
    const char* text;
    const char* kind;
  } cases[] = {
      {N(), "null", "any"},   {B(true), "true", "bool"},    {I(-4), "-4", "int"},
      {U(4), "4", "uint"},    {F(1e6), "1e+06", "float"},   {S("x"), "x", "string"},
  };
  for (const auto& c : cases) {
    std::string s;
    EXPECT_FALSE(c.v->toString(o, s));
    EXPECT_EQ(s, c.text);
    TypeName t;
    EXPECT_FALSE(c.v->typ(o, t));
    EXPECT_EQ(t.name, c.kind);
  }
  auto sub = Value::newSub(Config::New());
  std::string s;
  EXPECT_EQ(sub->toString(o, s), ReasonTypeMismatch);
  int64_t n = -1;
  EXPECT_FALSE(N()->Len(o, n));
  EXPECT_EQ(n, 0);
}

TEST(TreeTest, NullAndSubTreeShapes) {
  Options o;
  Any a;
  EXPECT_FALSE(N()->reify(o, a));
  EXPECT_TRUE(a.IsNull());
  ConfigPtr c;
  EXPECT_FALSE(N()->toConfig(o, c));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dictSize(), 0u);

  auto empty = Config::New();
  int64_t len = 0;
  EXPECT_FALSE(Value::newSub(empty)->reify(o, a));
  EXPECT_TRUE(a.IsNull());
  EXPECT_FALSE(Value::newSub(empty)->Len(o, len));
  EXPECT_EQ(len, 1);

  auto arr = Config::New();
  arr->fields->a.emplace();
  EXPECT_FALSE(Value::newSub(arr)->reify(o, a));
  EXPECT_TRUE(a == Any(Any::List{}));
  EXPECT_FALSE(Value::newSub(arr)->Len(o, len));
  EXPECT_EQ(len, 0);

  // An index key replaces a dictionary entry of the same name.
  auto both = Config::New();
  both->fields->d.emplace()["0"] = S("dict");
  setAt(both, 0, S("elem"));
  both->fields->d->emplace("k", U(1));
  EXPECT_FALSE(Value::newSub(both)->reify(o, a));
  EXPECT_TRUE(a == Any(Any::Dict{{"0", Any(std::string("elem"))}, {"k", Any(uint64_t(1))}}));
}

TEST(TreeTest, PathsAndContexts) {
  auto root = Config::New();
  EXPECT_EQ(root->ctx.path("."), "");
  ASSERT_FALSE(root->setField("outputs.2", -1, Value::newSub(Config::New()), {PathSep(".")}));
  ConfigPtr outputs;
  ASSERT_FALSE(root->Child("outputs", -1, outputs));
  EXPECT_EQ(outputs->ctx.path("."), "outputs");
  ConfigPtr third;
  ASSERT_FALSE(root->Child("outputs", 2, third));
  EXPECT_EQ(third->ctx.pathOf("hosts", "."), "outputs.2.hosts");
  EXPECT_EQ(third->ctx.path("::"), "outputs::2");

  // A tree that already has a parent keeps it.
  auto sub = Value::newSub(third);
  sub->SetContext(Context{root, "elsewhere"});
  EXPECT_EQ(third->ctx.path("."), "outputs.2");
}

TEST(TreeTest, DeepCopy) {
  Options o;
  auto meta = std::make_shared<const Meta>(Meta{"f.yml"});
  auto root = Config::New();
  ASSERT_FALSE(root->setField("a.b", -1, U(1), {PathSep("."), MetaData("f.yml")}));
  auto arr = Config::New();
  arr->fields->a.emplace();
  ASSERT_FALSE(root->SetChild("empty", -1, arr));
  struct Dyn : DynValue {
    std::string String() const override { return "d"; }
    Err getValue(const Context&, const MetaPtr&, Options&, ValuePtr& out) const override {
      out = Value::newUint({}, nullptr, 5);
      return nullptr;
    }
  };
  auto dyn = Value::newDyn({}, meta, std::make_shared<Dyn>());
  ASSERT_FALSE(root->setField("d", -1, dyn));

  auto target = Config::New();
  auto copy = Value::newSub(root)->cpy(Context{target, "copy"});
  const ConfigPtr& c = copy->sub();
  EXPECT_NE(c.get(), root.get());
  EXPECT_EQ(c->ctx.path("."), "copy");
  ConfigPtr a;
  ASSERT_FALSE(c->Child("a", -1, a));
  EXPECT_NE(a.get(), root->entry("a")->sub().get());
  EXPECT_EQ(a->ctx.path("."), "copy.a");
  EXPECT_EQ(a->entry("b")->meta(), root->entry("a")->sub()->entry("b")->meta());
  ASSERT_TRUE(c->entry("empty")->sub()->fields->a.has_value());
  EXPECT_EQ(c->entry("empty")->sub()->arraySize(), 0u);
  auto dcopy = c->entry("d");
  EXPECT_EQ(dcopy->kind(), ValueKind::Dynamic);
  EXPECT_NE(dcopy->id(), dyn->id());
  EXPECT_EQ(dcopy->dyn(), dyn->dyn());
}

TEST(TreeTest, DynamicLeafResolvedOncePerOperation) {
  struct Counting : DynValue {
    mutable int calls = 0;
    std::string String() const override { return "c"; }
    Err getValue(const Context& ctx, const MetaPtr& meta, Options&, ValuePtr& out) const override {
      ++calls;
      out = Value::newUint(ctx, meta, 42);
      return nullptr;
    }
  };
  auto dyn = std::make_shared<Counting>();
  auto v1 = Value::newDyn({}, nullptr, dyn);
  auto v2 = Value::newDyn({}, nullptr, dyn);
  EXPECT_NE(v1->id(), v2->id());
  Options o;
  uint64_t u = 0;
  std::string s;
  EXPECT_FALSE(v1->toUint(o, u));
  EXPECT_FALSE(v1->toString(o, s));
  EXPECT_EQ(u, 42u);
  EXPECT_EQ(s, "42");
  EXPECT_EQ(dyn->calls, 1);
  Options fresh;
  EXPECT_FALSE(v1->toUint(fresh, u));
  EXPECT_EQ(dyn->calls, 2);
}

TEST(TreeTest, ReifyRestoresActiveFields) {
  Options o;
  auto before = o.activeFields;
  struct Failing : DynValue {
    std::string String() const override { return "f"; }
    Err getValue(const Context&, const MetaPtr&, Options&, ValuePtr&) const override {
      return ReasonCyclicReference;
    }
  };
  auto root = Config::New();
  ASSERT_FALSE(root->setField("x", -1, Value::newDyn({}, nullptr, std::make_shared<Failing>())));
  Any a;
  EXPECT_EQ(Value::newSub(root)->reify(o, a), ReasonCyclicReference);
  EXPECT_EQ(o.activeFields, before);
}

}  // namespace

#include <gtest/gtest.h>

#include "Internal.h"

using namespace kelvara;

namespace {

ConfigPtr At(const std::string& path, const char* source) {
  auto root = Config::New();
  auto c = Config::New();
  if (source) c->metadata = std::make_shared<const Meta>(Meta{source});
  EXPECT_FALSE(root->SetChild(path, -1, c, {PathSep(".")}));
  return c;
}

TEST(ErrorTest, PlainMessages) {
  auto output = At("output", "/etc/svc.yml");
  Err e = raiseMissing(output, "port");
  EXPECT_EQ(e->Text(), "missing field accessing 'output.port' (source:'/etc/svc.yml')");
  EXPECT_EQ(AsError(e)->Path(), "output.port");
  EXPECT_EQ(AsError(e)->Reason(), ReasonMissingField);
  EXPECT_EQ(AsError(e)->Class(), ClassConfiguration);
  EXPECT_EQ(AsError(e)->Trace(), "");

  EXPECT_EQ(raiseMissing(Config::New(), "port")->Text(), "missing field accessing 'port'");
  EXPECT_EQ(raiseNoParse(Context{}, nullptr)->Text(), "parsing dynamic configs is disabled accessing config");

  auto queue = At("queue", nullptr);
  Err v = raiseValidation(queue->ctx, queue->metadata, "workers", ReasonZeroValue);
  EXPECT_EQ(v->Text(), "zero value accessing 'queue.workers'");
  EXPECT_EQ(AsError(v)->Path(), "");
  EXPECT_EQ(AsError(v)->Reason(), ReasonZeroValue);

  Options o;
  auto limits = At("limits", nullptr);
  ASSERT_FALSE(limits->SetString("max", -1, "x"));
  Err c = raiseConversion(o, limits->entry("max"), ReasonTypeMismatch, "int");
  EXPECT_EQ(c->Text(), "can not convert 'string' into 'int' accessing 'limits.max'");
  EXPECT_EQ(AsError(c)->Reason(), ReasonTypeMismatch);

  auto a = At("a", nullptr);
  ASSERT_FALSE(a->setField("b", -1, Value::newInt({}, nullptr, -1)));
  Err x = raiseExpectedObject(o, a->entry("b"));
  EXPECT_EQ(x->Text(), "required 'object', but found 'int' in field 'a.b'");
  EXPECT_EQ(AsError(x)->Path(), "");

  EXPECT_EQ(raiseCyclicErr("a.b")->Text(), "cyclic reference detected for key: 'a.b'");
  EXPECT_EQ(raiseDuplicateKey(a, "b")->Text(), "duplicate key accessing 'a.b'");
}

TEST(ErrorTest, SeparatorDoesNotChangeMessages) {
  auto root = Config::New();
  ASSERT_FALSE(root->SetString("a::b", -1, "x", {PathSep("::")}));
  ConfigPtr a;
  ASSERT_FALSE(root->Child("a", -1, a, {PathSep("::")}));
  EXPECT_EQ(raiseMissing(a, "c")->Text(), "missing field accessing 'a.c'");
}

TEST(ErrorTest, CriticalErrors) {
  Err e = raiseNil(ReasonNilConfig);
  const Error* err = AsError(e);
  EXPECT_EQ(err->Message(), "(assert) config is nil");
  EXPECT_EQ(err->Class(), ClassImplementation);
  EXPECT_EQ(err->Path(), "");
  EXPECT_FALSE(err->Trace().empty());
  EXPECT_EQ(e->Text(), "(assert) config is nil\nTrace:" + err->Trace() + "\n");

  auto cfg = At("out", "f.yml");
  Err k = raiseKeyInvalidTypeMerge(cfg, "map[int]string");
  EXPECT_EQ(AsError(k)->Message(),
            "(assert) string key required when merging into 'map[int]string' accessing 'out' (source:'f.yml')");
  EXPECT_EQ(AsError(k)->Path(), "");
}

TEST(ErrorTest, ResolvePredicates) {
  EXPECT_FALSE(criticalResolveError(nullptr));
  EXPECT_FALSE(criticalResolveError(raiseMissing(Config::New(), "x")));
  EXPECT_FALSE(criticalResolveError(raiseCyclicErr("x")));
  EXPECT_TRUE(criticalResolveError(raiseErr(ReasonTypeMismatch, "")));
  EXPECT_TRUE(criticalResolveError(MakeError("elsewhere")));
  EXPECT_TRUE(isMissingError(raiseMissing(Config::New(), "x")));
  EXPECT_FALSE(isMissingError(ReasonMissingField));
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdlib>

#include "Internal.h"

using namespace kelvara;

namespace {

const OptionList dotted = {PathSep(".")};

TEST(PathTest, Parsing) {
  struct Case {
    const char* text;
    const char* sep;
    std::vector<std::string> parts;  // "#n" marks an index
  } cases[] = {
      {"a.b", "", {"a.b"}},
      {"a.b", ".", {"a", "b"}},
      {"a::b", "::", {"a", "b"}},
      {"a.", ".", {"a", ""}},
      {"a..b", ".", {"a", "", "b"}},
      {".a", ".", {"", "a"}},
      {"x.0x10", ".", {"x", "#16"}},
      {"x.007", ".", {"x", "#7"}},
      {"x.08", ".", {"x", "08"}},
      {"x.1e3", ".", {"x", "1e3"}},
      {"x.1024", ".", {"x", "#1024"}},
      {"x.1025", ".", {"x", "1025"}},
      {"x.-1", ".", {"x", "-1"}},
  };
  for (const auto& c : cases) {
    cfgPath p = parsePath(c.text, c.sep, 1024, false);
    ASSERT_EQ(p.fields.size(), c.parts.size()) << c.text;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      const field& f = p.fields[i];
      if (c.parts[i].rfind("#", 0) == 0 && c.parts[i].size() > 1) {
        EXPECT_TRUE(f.isIdx) << c.text;
        EXPECT_EQ(f.String(), c.parts[i].substr(1));
      } else {
        EXPECT_FALSE(f.isIdx) << c.text;
        EXPECT_EQ(f.name, c.parts[i]);
      }
    }
  }
  EXPECT_EQ(parsePath("x.0x10", ".", 1024, false).String(), "x.16");
  EXPECT_FALSE(parsePath("5", ".", 1024, true).fields[0].isIdx);
  EXPECT_TRUE(parsePath("x.5", ".", 1024, true).fields[1].isIdx);
  EXPECT_EQ(parsePath("a.b", "", 1024, false).String(), "a.b");
}

TEST(PathTest, StoringGrowsArrays) {
  Options o;
  auto root = Config::New();
  ASSERT_FALSE(root->setField("list.3", -1, Value::newUint({}, nullptr, 9), dotted));
  ConfigPtr list;
  ASSERT_FALSE(root->Child("list", -1, list));
  ASSERT_EQ(list->arraySize(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE((*list->fields->a)[i]->isNil());
    EXPECT_EQ((*list->fields->a)[i]->GetContext().field, std::to_string(i));
  }
  EXPECT_EQ((*list->fields->a)[3]->u(), 9u);
  EXPECT_EQ((*list->fields->a)[3]->path(), "list.3");

  ASSERT_FALSE(root->setField("list.5", -1, Value::newUint({}, nullptr, 1), dotted));
  EXPECT_EQ(list->arraySize(), 6u);
  EXPECT_TRUE((*list->fields->a)[4]->isNil());
}

TEST(PathTest, StoringThroughNilAndScalars) {
  auto root = Config::New();
  ASSERT_FALSE(root->setField("a", -1, Value::newNil({}, nullptr)));
  ASSERT_FALSE(root->setField("a.b", -1, Value::newUint({}, nullptr, 2), dotted));
  uint64_t u = 0;
  ASSERT_FALSE(root->Uint("a.b", -1, u, dotted));
  EXPECT_EQ(u, 2u);

  ASSERT_FALSE(root->setField("n", -1, Value::newUint({}, nullptr, 1)));
  Err e = root->setField("n.b", -1, Value::newUint({}, nullptr, 2), dotted);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonExpectedObject);
  ASSERT_FALSE(root->Uint("n", -1, u));
  EXPECT_EQ(u, 1u);
}

TEST(PathTest, Accessors) {
  auto root = Config::New();
  ASSERT_FALSE(root->SetString("a", -1, "text"));
  std::string s;
  ASSERT_FALSE(root->String("a", 0, s));
  EXPECT_EQ(s, "text");
  bool has = false;
  EXPECT_FALSE(root->Has("a.0", -1, has, dotted));
  EXPECT_TRUE(has);
  Err e = root->Has("a.1", -1, has, dotted);
  EXPECT_FALSE(has);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonExpectedObject);
  EXPECT_FALSE(root->Has("missing.x", -1, has, dotted));
  EXPECT_FALSE(has);

  ASSERT_FALSE(root->setField("nil", -1, Value::newNil({}, nullptr)));
  ConfigPtr child;
  EXPECT_FALSE(root->Child("nil", -1, child));
  ASSERT_TRUE(child);
  EXPECT_FALSE(root->Has("nil", -1, has));
  EXPECT_TRUE(has);

  uint64_t u = 0;
  e = root->Uint("a", -1, u);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "can not convert 'string' into 'uint' accessing 'a'");
  e = root->String("b.c", -1, s, dotted);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "missing field accessing 'b'");
  e = root->String("a.c", -1, s, dotted);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonMissingField);

  ASSERT_FALSE(root->SetString("src", -1, "v", {MetaData("command line flag")}));
  EXPECT_EQ(root->entry("src")->meta()->Source, "command line flag");
}

TEST(PathTest, EnvironmentResolver) {
  Options o = makeOptions({doResolveEnv, doResolveEnv});
  ASSERT_EQ(o.resolvers.size(), 2u);
  setenv("KELVARA_TEST_SET", "42", 1);
  setenv("KELVARA_TEST_EMPTY", "", 1);
  std::string text;
  parse::Config settings;
  EXPECT_FALSE(o.resolvers[0]("KELVARA_TEST_SET", text, settings));
  EXPECT_EQ(text, "42");
  EXPECT_FALSE(settings.Object);
  EXPECT_TRUE(settings.Array);
  EXPECT_EQ(o.resolvers[0]("KELVARA_TEST_EMPTY", text, settings), ReasonMissingField);
  EXPECT_EQ(o.resolvers[0]("KELVARA_TEST_UNSET_X", text, settings), ReasonMissingField);
}

TEST(PathTest, CacheAndActiveFields) {
  valueCache cache;
  int calls = 0;
  ValuePtr out;
  auto none = [&](ValuePtr& v) {
    ++calls;
    v = nullptr;
    return Err();
  };
  cache.cachedValue("x", none, out);
  cache.cachedValue("x", none, out);
  EXPECT_EQ(calls, 2);
  auto leaf = [&](ValuePtr& v) {
    ++calls;
    v = Value::newUint({}, nullptr, 1);
    return Err();
  };
  cache.cachedValue("y", leaf, out);
  cache.cachedValue("y", leaf, out);
  EXPECT_EQ(calls, 3);

  auto top = newFieldSet(nullptr);
  EXPECT_TRUE(top->AddNew("a"));
  auto child = newFieldSet(top);
  EXPECT_FALSE(child->AddNew("a"));
  EXPECT_FALSE(child->Has("b"));
  EXPECT_TRUE(child->AddNew("b"));
  EXPECT_FALSE(top->Has("b"));
}

}  // namespace

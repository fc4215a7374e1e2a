#include <gtest/gtest.h>

#include "Flag.h"
#include "Internal.h"
#include "Render.h"

using namespace kelvara;

namespace {

flag::FlagValue Settings() {
  return flag::NewFlagKeyValue(nullptr, true, {MetaData("command line flag"), PathSep("."), doResolveEnv, doVarExp});
}

TEST(FlagTest, KeyValueArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"a.b=5", "a.c=x"}, "{a:{b:5,c:\"x\"}}"},
      {{"a.b=5", "a.b="}, "{a:{b:5}}"},
      {{"verbose"}, "{verbose:true}"},
      {{"l=[1, 2]", "l=[3]"}, "{l:[3,2]}"},
      {{"d={k: v}"}, "{d:{k:\"v\"}}"},
      {{"s='quoted, text'"}, "{s:\"quoted, text\"}"},
      {{"list=a,b"}, "{list:[\"a\",\"b\"]}"},
      {{"x=1", "x=2"}, "{x:2}"},
  };
  for (const auto& c : cases) {
    auto f = Settings();
    for (const auto& a : c.args) EXPECT_FALSE(f.Set(a)) << a;
    EXPECT_FALSE(f.Error());
    EXPECT_EQ(Render(f.Config()), c.want);
  }
  auto f = Settings();
  ASSERT_FALSE(f.Set("a=1"));
  EXPECT_EQ(f.Config()->entry("a")->meta()->Source, "command line flag");
}

TEST(FlagTest, Failures) {
  auto f = Settings();
  ASSERT_FALSE(f.Set("keep=1"));
  Err fatal = f.Set("x=[1,");
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->Text(), "array closing ']' missing when parsing '[1,'");
  EXPECT_EQ(f.Error(), fatal);
  EXPECT_FALSE(f.Set("later=2"));  // dropped: the collector keeps its first error
  EXPECT_EQ(Render(f.Config()), "{keep:1}");

  auto strict = flag::NewFlagKeyValue(nullptr, false, {});
  fatal = strict.Set("verbose");
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->Text(), "argument 'verbose' is empty ");
}

TEST(FlagTest, CollectorKeepsFirstError) {
  auto c = cfgutil::NewCollector(nullptr, {MergeAppend});
  auto a = Yaml("l: [1]");
  ASSERT_FALSE(c.Add(a, nullptr));
  ASSERT_FALSE(c.Add(Yaml("l: [2]"), nullptr));
  EXPECT_EQ(Render(c.Config()), "{l:[1,2]}");
  Err first = MakeError("first");
  EXPECT_EQ(c.Add(nullptr, first), first);
  EXPECT_EQ(c.Add(Yaml("l: [3]"), MakeError("second")), first);
  EXPECT_EQ(c.Add(Yaml("l: [3]"), nullptr), first);
  EXPECT_EQ(Render(c.Config()), "{l:[1,2]}");
}

}  // namespace

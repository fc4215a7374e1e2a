#include <gtest/gtest.h>

#include <sstream>

#include "../../../config/tests/Render.h"
#include "Wrapper.h"

namespace agent::config {
namespace {

std::string Show(const ConfigPtr& cfg) {
  if (cfg->dictSize() == 0 && cfg->arraySize() == 0) return "{}";
  kelvara::Options opts = kelvara::makeOptions(DefaultOptions());
  kelvara::Any any;
  EXPECT_FALSE(kelvara::Value::newSub(cfg)->reify(opts, any));
  return Render(any);
}

TEST(SettingsFlag, Arguments) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  const Case cases[] = {
      {{"a.b=1"}, "{a:{b:1}}"},
      {{"a.b"}, "{a:{b:true}}"},
      {{"a.b="}, "{}"},
      {{"x=1=2"}, "{x:\"1=2\"}"},
      {{"a.b=1", "a.c=text", "a.b=2"}, "{a:{b:2,c:\"text\"}}"},
  };
  for (const auto& c : cases) {
    auto flag = NewSettingsFlag();
    for (const auto& arg : c.args) EXPECT_EQ(flag->Set(arg), "") << arg;
    EXPECT_FALSE(flag->Error());
    EXPECT_EQ(Show(flag->Config()), c.want);
  }
  auto target = kelvara::Config::New();
  auto flag = NewSettingsFlag(target);
  ASSERT_EQ(flag->Set("k=v"), "");
  EXPECT_EQ(flag->Config(), target);
  EXPECT_EQ(target->entry("k")->meta()->Source, "command line flag");
}

TEST(SettingsFlag, FirstFailureStopsLaterArguments) {
  auto flag = NewSettingsFlag();
  ASSERT_EQ(flag->Set("a=1"), "");
  EXPECT_NE(flag->Set("b=[1"), "");
  EXPECT_TRUE(flag->Error());
  EXPECT_EQ(flag->Set("c=3"), "");
  EXPECT_EQ(Show(flag->Config()), "{a:1}");
}

TEST(ConfigWrapper, BuildMergeAndPaths) {
  ConfigPtr merged;
  ASSERT_FALSE(MergeConfigs({}, merged));
  EXPECT_EQ(Show(merged), "{}");

  ConfigPtr a, b;
  Err err = NewConfigFrom(std::string("x: 1\ny.z: 2\n"), a);
  ASSERT_FALSE(err) << err->Text();
  ASSERT_FALSE(NewConfigFrom(kelvara::Any(kelvara::Any::Dict{{"y.w", kelvara::Any(std::string("t"))}}), b));
  ASSERT_FALSE(MergeConfigs({a, b}, merged));
  EXPECT_EQ(Show(merged), "{x:1,y:{w:\"t\",z:2}}");

  ConfigPtr file;
  ASSERT_FALSE(NewConfigWithYAML("k: v\n", "service.yml", file));
  EXPECT_EQ(file->entry("k")->meta()->Source, "service.yml");

  auto root = kelvara::Config::New();
  auto service = kelvara::Config::New();
  ASSERT_FALSE(SetChild(root, "service", -1, service));
  ConfigPtr stored;
  ASSERT_FALSE(root->Child("service", -1, stored, DefaultOptions()));
  ASSERT_FALSE(SetChild(stored, "inputs", -1, kelvara::Config::New()));
  ConfigPtr inputs;
  ASSERT_FALSE(stored->Child("inputs", -1, inputs, DefaultOptions()));
  EXPECT_EQ(Path(inputs), "service.inputs");
  EXPECT_EQ(Path(root), "");
}

TEST(OverwriteFlag, WritesItsPath) {
  flags::FlagSet set("frame-symbolizer");
  auto cfg = kelvara::Config::New();
  auto host = ConfigOverwriteFlag(set, cfg, "http.host", "frame-symbolizer.host", "", "listen address");
  EXPECT_EQ(Show(cfg), "{}") << "an empty default writes nothing";
  auto level = ConfigOverwriteFlag(set, cfg, "level", "logging.level", "info", "log level");
  EXPECT_EQ(Show(cfg), "{logging:{level:\"info\"}}");
  EXPECT_EQ(level->Get(), "info");
  EXPECT_EQ(level->Type(), "string");

  std::ostringstream out;
  ASSERT_EQ(set.Parse({"-http.host=0.0.0.0:8000"}, out), flags::FlagSet::Outcome::Parsed);
  EXPECT_EQ(host->Get(), "0.0.0.0:8000");
  EXPECT_EQ(Show(cfg), "{frame-symbolizer:{host:\"0.0.0.0:8000\"},logging:{level:\"info\"}}");
  EXPECT_EQ(cfg->entry("frame-symbolizer")->sub()->entry("host")->meta()->Source, "command line flag");
}

TEST(OverwriteFlagDeathTest, ProgrammingErrors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  flags::FlagSet set("p");
  EXPECT_DEATH(ConfigOverwriteFlag(set, nullptr, "n", "a.b", "", ""), "Missing configuration");
  EXPECT_DEATH(ConfigOverwriteFlag(set, kelvara::Config::New(), "n", "", "", ""), "empty path");
}

}  // namespace
}  // namespace agent::config

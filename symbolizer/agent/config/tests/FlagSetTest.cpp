#include <gtest/gtest.h>

#include <sstream>

#include "Options.h"
#include "Wrapper.h"

namespace agent::flags {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string output;
  std::string config;
  std::string file;
  bool managed;
  std::vector<std::string> rest;
};

Parsed ParseLine(const std::vector<std::string>& args) {
  FlagSet set("frame-symbolizer");
  auto settings = config::NewSettingsFlag();
  set.Var(settings, "E", "setting key=value, repeatable");
  auto file = set.String("c", "frame-symbolizer.yml", "configuration file");
  auto managed = set.Bool("norvane", false, "run under the management agent");
  std::ostringstream out;
  Parsed p{set.Parse(args, out), out.str(), "", *file, *managed, set.Args()};
  p.config = settings->Config()->dictSize() == 0 ? "" : "set";
  return p;
}

TEST(FlagSet, CommandLines) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string file;
    bool managed;
    std::vector<std::string> rest;
    std::string message;  // first line of the output
  };
  const Case cases[] = {
      {{}, O::Parsed, "frame-symbolizer.yml", false, {}, ""},
      {{"-c", "x.yml", "-norvane"}, O::Parsed, "x.yml", true, {}, ""},
      {{"--c=y.yml", "-norvane=false"}, O::Parsed, "y.yml", false, {}, ""},
      {{"-norvane", "rest", "-c", "z"}, O::Parsed, "frame-symbolizer.yml", true, {"rest", "-c", "z"}, ""},
      {{"--", "-c"}, O::Parsed, "frame-symbolizer.yml", false, {"-c"}, ""},
      {{"-h"}, O::Help, "frame-symbolizer.yml", false, {}, "Usage of frame-symbolizer:"},
      {{"-help"}, O::Help, "frame-symbolizer.yml", false, {}, "Usage of frame-symbolizer:"},
      {{"-x"}, O::Error, "frame-symbolizer.yml", false, {}, "flag provided but not defined: -x"},
      {{"-c"}, O::Error, "frame-symbolizer.yml", false, {}, "flag needs an argument: -c"},
      {{"-norvane=maybe"}, O::Error, "frame-symbolizer.yml", false, {}, "invalid boolean value \"maybe\" for -norvane: parse error"},
      {{"-E", "a=[1"}, O::Error, "frame-symbolizer.yml", false, {}, "invalid value \"a=[1\" for flag -E: "},
      {{"---c"}, O::Error, "frame-symbolizer.yml", false, {}, "bad flag syntax: ---c"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseLine(c.args);
    const std::string first = p.output.substr(0, p.output.find('\n'));
    EXPECT_EQ(p.outcome, c.outcome) << first;
    EXPECT_EQ(p.file, c.file) << first;
    EXPECT_EQ(p.managed, c.managed) << first;
    EXPECT_EQ(p.rest, c.rest) << first;
    EXPECT_EQ(first.substr(0, c.message.size()), c.message);
  }
  EXPECT_EQ(ParseLine({"-E", "a=1", "-E=b.c=2"}).config, "set");
}

TEST(FlagSetDeathTest, ExitStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<std::string> args) {
    FlagSet set("frame-symbolizer");
    set.Bool("norvane", false, "");
    set.ParseOrExit(args);
    std::exit(7);
  };
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "Usage of frame-symbolizer");
  EXPECT_EXIT(run({"-nope"}), testing::ExitedWithCode(2), "flag provided but not defined: -nope");
  EXPECT_EXIT(run({"-norvane"}), testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace agent::flags

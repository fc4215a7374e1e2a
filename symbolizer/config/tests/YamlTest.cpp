#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Internal.h"
#include "Render.h"
#include "Yaml.h"

using namespace kelvara;

namespace {

TEST(YamlTest, ScalarResolution) {
  struct Case {
    const char* scalar;
    const char* want;
  } cases[] = {
      {"y", "true"},        {"Yes", "true"},      {"ON", "true"},        {"on", "true"},
      {"n", "false"},       {"off", "false"},     {"NO", "false"},       {"False", "false"},
      {"~", "null"},        {"null", "null"},     {"", "null"},          {"Null", "null"},
      {".nan", "NaNf"},     {"-.inf", "-Inf" "f"}, {".Inf", "+Inf" "f"}, {"12", "12"},
      {"-12", "-12i"},      {"0x1F", "31"},       {"0o17", "15"},        {"017", "15"},
      {"0b101", "5"},       {"1_000", "1000"},    {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5f"},      {"1e3", "1000f"},     {"08", "8f"},          {".5", "0.5f"},
      {"2001-12-14", "\"2001-12-14\""},           {"'on'", "\"on\""},    {"\"12\"", "\"12\""},
      {"!!str 12", "\"12\""}, {"text here", "\"text here\""},           {"nan", "\"nan\""},
      {"True", "true"},     {"TRUE", "true"},     {"yes please", "\"yes please\""},
  };
  for (const auto& c : cases) {
    ConfigPtr cfg;
    Err e = yaml::NewConfig(std::string("v: ") + c.scalar, {}, cfg);
    ASSERT_FALSE(e) << c.scalar << ": " << e->Text();
    EXPECT_EQ(Render(cfg), std::string("{v:") + c.want + "}") << c.scalar;
  }
}

TEST(YamlTest, Documents) {
  ConfigPtr cfg;
  ASSERT_FALSE(yaml::NewConfig("", {}, cfg));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->dictSize(), 0u);

  ASSERT_FALSE(yaml::NewConfig("a: 1\na: 2\n---\nb: 3\n", {}, cfg));
  EXPECT_EQ(Render(cfg), "{a:2}");

  ASSERT_FALSE(yaml::NewConfig("base: &b {p: 1, q: 2}\nderived:\n  <<: *b\n  q: 3\n", {}, cfg));
  EXPECT_EQ(Render(cfg), "{base:{p:1,q:2},derived:{p:1,q:3}}");
  EXPECT_TRUE(yaml::NewConfig("y: 1\n", {}, cfg));  // y is a boolean key

  ASSERT_FALSE(yaml::NewConfig("- a\n- b\n", {}, cfg));
  EXPECT_EQ(Render(cfg), "[\"a\",\"b\"]");

  ASSERT_FALSE(yaml::NewConfig("\"on\": 1\n", {}, cfg));
  EXPECT_EQ(Render(cfg), "{on:1}");

  ASSERT_FALSE(yaml::NewConfig("output.trovex.hosts: [a]\n", {PathSep(".")}, cfg));
  EXPECT_EQ(Render(cfg), "{output:{trovex:{hosts:[\"a\"]}}}");
}

TEST(YamlTest, Failures) {
  ConfigPtr cfg;
  Err e = yaml::NewConfig("on: 1\n", {}, cfg);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonKeyNotString);
  EXPECT_FALSE(cfg);
  e = yaml::NewConfig("a: {1: x}\n", {}, cfg);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonKeyNotString);

  e = yaml::NewConfig("abc", {MetaData("/etc/svc.yml")}, cfg);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(),
            "type 'string' is not supported on top level of config, only dictionary or list (source:'/etc/svc.yml')");

  e = yaml::NewConfig("a: [1, 2\nb: c\n", {}, cfg);
  ASSERT_TRUE(e);
  EXPECT_NE(e->Text().find("line"), std::string::npos) << e->Text();

  e = yaml::NewConfig(std::string(2000, '[') + std::string(2000, ']'), {}, cfg);
  EXPECT_TRUE(e);
}

TEST(YamlTest, SourceInMessages) {
  std::ifstream in(NORVANE_TEST_DATA_DIR "/service.yml");
  std::stringstream ss;
  ss << in.rdbuf();
  ConfigPtr cfg;
  ASSERT_FALSE(yaml::NewConfig(ss.str(), {MetaData("service.yml"), PathSep(".")}, cfg));
  uint64_t u = 0;
  Err e = cfg->Uint("input.host", -1, u, {PathSep(".")});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "can not convert 'string' into 'uint' accessing 'input.host' (source:'service.yml')");
  ConfigPtr input;
  ASSERT_FALSE(cfg->Child("input", -1, input));
  e = input->Uint("nothere", -1, u);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "missing field accessing 'input.nothere' (source:'service.yml')");
}

}  // namespace

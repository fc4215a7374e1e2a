#include <gtest/gtest.h>

#include "Tags.h"
#include "Types.h"

using namespace kelvara;

namespace {

TEST(TagsTest, FieldTagGrammar) {
  struct Case {
    const char* text;
    const char* name;
    bool squash, ignore;
    configHandling handling;
  } cases[] = {
      {"", "", false, false, handleDefault},
      {"port,inline", "port", true, false, handleDefault},
      {"port,squash", "port", true, false, handleDefault},
      {"port,Inline", "port", false, false, handleDefault},
      {"port, inline", "port", false, false, handleDefault},
      {",replace,append", "", false, false, handleAppend},
      {",append,replace", "", false, false, handleReplace},
      {"x,merge", "x", false, false, handleMerge},
      {"x,prepend,omitempty", "x", false, false, handlePrepend},
      {"-", "-", false, false, handleDefault},
      {"x,ignore,inline", "x", true, true, handleDefault},
      {" spaced ", " spaced ", false, false, handleDefault},
  };
  for (const auto& c : cases) {
    std::string name = "unset";
    tagOptions o;
    parseTags(c.text, name, o);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(o.squash, c.squash) << c.text;
    EXPECT_EQ(o.ignore, c.ignore) << c.text;
    EXPECT_EQ(o.cfgHandling, c.handling) << c.text;
  }
  EXPECT_EQ(fieldName("", "MaxRetries"), "maxretries");
  EXPECT_EQ(fieldName("max_retries", "MaxRetries"), "max_retries");
}

TEST(TagsTest, TagLookup) {
  FieldInfo f;
  f.name = "Port";
  f.tag = R"(config:"port.number,inline" validate:"min=3" other:"a\"b")";
  EXPECT_EQ(f.lookup("config"), "port.number,inline");
  EXPECT_EQ(f.lookup("validate"), "min=3");
  EXPECT_EQ(f.lookup("other"), "a\"b");
  EXPECT_EQ(f.lookup("missing"), "");
  EXPECT_TRUE(f.isPublic());
  f.name = "port";
  EXPECT_FALSE(f.isPublic());
  f.tag = "config:unquoted";
  EXPECT_EQ(f.lookup("config"), "");
}

}  // namespace

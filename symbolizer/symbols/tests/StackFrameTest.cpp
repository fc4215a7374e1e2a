#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "StackFrame.h"

namespace symbols {
namespace {

TEST(StackFrameTest, Documents) {
  StackFrame one;
  one.KdsVersion = "0.0.1";  // always written as the current version
  one.FileName = {"a.c"};
  one.FunctionName = {"f"};
  one.LineNumber = {12};
  EXPECT_EQ(one.MarshalJSON(),
            "{\"kds.version\":\"1.12.0\",\"Stackframe.file.name\":[\"a.c\"],\"Stackframe.function.name\":[\"f\"],"
            "\"Stackframe.line.number\":[12]}\n");
  EXPECT_EQ(StackFrame{}.MarshalJSON(),
            "{\"kds.version\":\"1.12.0\",\"Stackframe.file.name\":[],\"Stackframe.function.name\":[],"
            "\"Stackframe.line.number\":[]}\n");
}

TEST(StackFrameTest, EscapedNamesStayValidJson) {
  const std::string names[] = {
      "say\"hi\"", "tab\there", "back\\slash", "caf\xc3\xa9", "bad\xff\xfe utf8", "trunc\xe2\x82", "\x01\x1f",
      "plain_name::ok"};
  for (const auto& name : names) {
    StackFrame frame;
    frame.FileName = {name, "x.c"};
    frame.FunctionName = {name, "g"};
    frame.LineNumber = {0, 4294967295u};
    const std::string text = frame.MarshalJSON();
    ASSERT_EQ(text.back(), '\n');
    auto doc = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << text;
    EXPECT_EQ(doc["Stackframe.line.number"], nlohmann::json::parse("[0,4294967295]"));
    const std::string back = doc["Stackframe.function.name"][0];
    if (name.find('\xff') == std::string::npos && name.find("\xe2\x82") == std::string::npos) {
      EXPECT_EQ(back, name);
    } else {
      EXPECT_NE(back.find("\xEF\xBF\xBD"), std::string::npos) << back;
    }
  }
}

}  // namespace
}  // namespace symbols

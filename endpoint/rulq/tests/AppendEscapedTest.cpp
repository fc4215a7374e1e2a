#include <gtest/gtest.h>

#include <string>

#include "AppendEscaped.h"

namespace {

TEST(AppendEscaped, EscapesSpecialBytesOnly) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"a+b", "a\\+b"},
      {"", ""},
      {"/\\.^$|[]()!?*+-", "\\/\\\\\\.\\^\\$\\|\\[\\]\\(\\)\\!\\?\\*\\+\\-"},
      // A brace left bare would turn a literal "{2}" into a repetition count.
      {"a{2}", "a\\{2\\}"},
      {"plain text, 09 @#%&~<>=\"'_", "plain text, 09 @#%&~<>=\"'_"},
      {"caf\xc3\xa9\xff", "caf\xc3\xa9\xff"},
      {std::string("a\0.b", 4), std::string("a\0\\.b", 5)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.input);
    std::string out = "kept:";
    RulqLib::AppendEscaped(row.input.data(), row.input.size(), out);
    EXPECT_EQ(out, "kept:" + row.expected);
  }
}

TEST(AppendEscaped, CopiesOnlyTheGivenCount) {
  std::string out;
  RulqLib::AppendEscaped("a.b.c", 3, out);
  EXPECT_EQ(out, "a\\.b");
}

}  // namespace

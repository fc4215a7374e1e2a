#include "ProcText.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestFiles.h"

namespace {

// Around the stack buffer's edge and far past it, where the text goes on in heap memory.
TEST(ProcText, WholeFileAtEverySize) {
  TempDir dir;
  const size_t stack = ProcText::kStackSize;
  const struct {
    size_t size;
    const char* name;
  } cases[] = {{0, "empty"},        {17, "short"},          {stack - 1, "under"},
               {stack, "exactly"}, {stack + 1, "one more"}, {3 * stack + 5, "several"}};
  ProcText text;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(c.size, 'x');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(text.Read(dir.Write(c.name, content).c_str()));
    EXPECT_TRUE(text.Whole());
    EXPECT_EQ(text.Text(), content);
  }
}

TEST(ProcText, FirstLine) {
  TempDir dir;
  const struct {
    std::string content;
    std::string line;
  } cases[] = {
      {"12 (a b) S 1\nsecond\n", "12 (a b) S 1"},
      {"no end", "no end"},
      {"\nafter an empty line", ""},
      {std::string(ProcText::kStackSize + 10, 'y') + "\nz", std::string(ProcText::kStackSize + 10, 'y')},
  };
  int n = 0;
  for (const auto& c : cases) {
    ProcText text;
    ASSERT_TRUE(text.Read(dir.Write("line" + std::to_string(n++), c.content).c_str()));
    EXPECT_EQ(text.FirstLine(), c.line);
  }
}

// A read that fails ends the text and says so; a file that cannot be opened fails the read.
TEST(ProcText, Failures) {
  TempDir dir;
  ProcText text;
  ASSERT_TRUE(text.Read(dir.Write("big", std::string(2 * ProcText::kStackSize, 'b')).c_str()));
  EXPECT_FALSE(text.Read((dir.Path() + "/missing").c_str()));
  EXPECT_TRUE(text.Text().empty());
  ASSERT_TRUE(text.Read(dir.Path().c_str()));
  EXPECT_FALSE(text.Whole());
  EXPECT_TRUE(text.Text().empty());
}

TEST(ProcText, OwnProcess) {
  ProcText text;
  ASSERT_TRUE(text.Read("/proc/self/status"));
  EXPECT_TRUE(text.Whole());
  EXPECT_EQ(text.Text().substr(0, 5), "Name:");
  EXPECT_NE(text.Text().find("\nCapEff:"), std::string_view::npos);
}

}  // namespace

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BaseVisitor.h"
#include "support/DebugLog.h"

namespace {

std::unique_ptr<antlr4::CommonToken> Token(size_t line, size_t column, size_t start, size_t stop) {
  auto token = std::make_unique<antlr4::CommonToken>(1, "t");
  token->setLine(line);
  token->setCharPositionInLine(column);
  token->setStartIndex(start);
  token->setStopIndex(stop);
  return token;
}

TEST(BaseVisitor, MakeSourceInfo) {
  auto text = std::make_shared<const std::string>("ab\ncdef");
  const RulqLib::BaseVisitor visitor(text);
  const auto first = Token(1, 0, 0, 1);
  const auto last = Token(2, 1, 4, 6);
  RulqLib::SourceInfo where;
  ASSERT_EQ(visitor.MakeSourceInfo(first.get(), last.get(), where), 0);
  EXPECT_EQ(where.startLine, 0u);
  EXPECT_EQ(where.startColumn, 0u);
  EXPECT_EQ(where.startOffset, 0u);
  EXPECT_EQ(where.stopLine, 1u);
  EXPECT_EQ(where.stopColumn, 3u);
  EXPECT_EQ(where.stopOffset, 6u);
  EXPECT_EQ(where.source, text);

  const struct {
    const char* what;
    std::unique_ptr<antlr4::CommonToken> start;
    std::unique_ptr<antlr4::CommonToken> stop;
    StatusCode status;
    std::string logged;
  } rows[] = {
      {"start line zero", Token(0, 0, 0, 0), Token(1, 0, 0, 0), StatusCode::InvalidState,
       "Start line (0) is zero"},
      {"stop line zero", Token(1, 0, 0, 0), Token(0, 0, 0, 0),
       StatusCode::FailedToParseRulqSource, "Stop line (0) is zero"},
      {"end of input as the stop", Token(1, 0, 0, 0), Token(2, 4, 7, 6),
       StatusCode::FailedToParseRulqSource, "Stopping idx (6) is less that the starting idx (7)"},
      {"a column that overflows", Token(1, 0, 0, 0), Token(1, SIZE_MAX, 0, 5),
       StatusCode::FailedToParseRulqSource,
       "Stop token overflow, char position: 18446744073709551615, stop width: 5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RulqTest::DebugLog log;
    RulqLib::SourceInfo untouched;
    EXPECT_EQ(visitor.MakeSourceInfo(row.start.get(), row.stop.get(), untouched), row.status);
    EXPECT_EQ(untouched.source, nullptr);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], row.logged);
  }
  EXPECT_EQ(visitor.MakeSourceInfo(nullptr, last.get(), where), StatusCode::UnexpectedFailure);
  EXPECT_EQ(visitor.GetSourceInfo(nullptr, where), StatusCode::UnexpectedFailure);
  antlr4::ParserRuleContext noStart;
  EXPECT_EQ(visitor.GetSourceInfo(&noStart, where), StatusCode::InvalidState);
  const RulqLib::BaseVisitor withoutText(nullptr);
  EXPECT_EQ(withoutText.GetSourceInfo(&noStart, where), StatusCode::UnexpectedFailure);
}

}  // namespace

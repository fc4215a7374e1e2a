#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ast_Node.h"
#include "Log.h"
#include "support/Recognizers.h"

namespace {

using RulqLib::SourceInfo;
using RulqLib::Ast::Node;
using RulqTest::Lucene;
using RulqTest::Rulq;

std::string StatementError(const std::string& query) {
  Rulq run(query);
  try {
    run.parser.statement();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

TEST(CustomListener, PositionsOfParserAndLexerErrors) {
  const struct {
    const char* what;
    std::string query;
    std::string text;
  } cases[] = {
      {"the first character", "where x",
       "Error at line:1,column:1\n"
       "extraneous input 'where' expecting {'any', 'join', 'sequence', IDENTIFIER}\n"
       "where x"},
      {"end of input", "process where",
       "Error at line:1,column:14\n"
       "mismatched input '<EOF>' expecting {'not', 'false', 'null', 'true', '+', '-', '(', "
       "STRING, INTEGER_VALUE, DECIMAL_VALUE, IDENTIFIER, INSENSITIVE_IDENTIFIER, VARIABLE, "
       "QUOTED_IDENTIFIER}\n"
       "process where"},
      {"an unterminated string, at its opening quote", "process where x == \"abc",
       "Error at line:1,column:20\ntoken recognition error at: '\"abc'\n"
       "process where x == \"abc"},
      {"an unknown character on the third line", "process where\n  x == 1 and\n  y # 2",
       "Error at line:3,column:5\ntoken recognition error at: '#'\n  y # 2"},
      {"an unterminated quoted identifier", "process where\n`a b == 1",
       "Error at line:2,column:1\ntoken recognition error at: '`a b == 1'\n`a b == 1"},
      {"columns and offsets count characters, not bytes",
       "process where x == \"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\" and\nor y",
       "Error at line:2,column:1\nextraneous input 'or' expecting {'not', 'false', 'null', "
       "'true', '+', '-', '(', STRING, INTEGER_VALUE, DECIMAL_VALUE, IDENTIFIER, "
       "INSENSITIVE_IDENTIFIER, VARIABLE, QUOTED_IDENTIFIER}\nor y"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(StatementError(row.query), row.text);
  }
}

TEST(CustomListener, PatternErrorsQuoteThePattern) {
  Lucene run("ab\\");
  try {
    run.parser.singleRegExp();
    ADD_FAILURE() << "a trailing backslash was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Error at line:1,column:3\ntoken recognition error at: '\\'\nab\\");
  }
}

// Prediction reports and a report with neither token nor lexer cannot come from valid Rulq
// input, so the listener is called directly.
TEST(CustomListener, ReportsWithoutAPositionNameTheirKind) {
  Rulq run("x where true");
  RulqLib::Parser::CustomListener& listener = run.listener;
  auto* simulator = run.parser.getInterpreter<antlr4::atn::ParserATNSimulator>();
  const antlr4::dfa::DFA& dfa = simulator->decisionToDFA[0];
  antlrcpp::BitSet alternatives;
  auto thrown = [](auto&& report) -> std::string {
    try {
      report();
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "returned";
  };
  EXPECT_EQ(thrown([&] { listener.syntaxError(&run.parser, nullptr, 3, 4, "boom", nullptr); }),
            "Unknown error at line:3,column:5\nboom");
  EXPECT_EQ(thrown([&] {
              listener.reportAmbiguity(&run.parser, dfa, 3, 7, true, alternatives, nullptr);
            }),
            "reportAmbiguity: start=3, stop=7");
  EXPECT_EQ(thrown([&] {
              listener.reportAttemptingFullContext(&run.parser, dfa, 0, 12, alternatives, nullptr);
            }),
            "reportAttemptingFullContext: start=0, stop=12");
  EXPECT_EQ(thrown([&] { listener.reportContextSensitivity(&run.parser, dfa, 5, 5, 2, nullptr); }),
            "reportContextSensitivity: start=5, stop=5");
}

std::vector<std::string> traceLines;

void CaptureTrace(int32_t, const char*, int32_t, const char* format, va_list args) {
  char line[512];
  vsnprintf(line, sizeof line, format, args);
  traceLines.emplace_back(line);
}

SourceInfo At(size_t line, size_t column, size_t start, size_t stop, const char* text) {
  SourceInfo where;
  where.startLine = line;
  where.startColumn = column;
  where.startOffset = start;
  where.stopLine = line;
  where.stopOffset = stop;
  if (text) where.source = std::make_shared<const std::string>(text);
  return where;
}

TEST(FormatError, QuotesTheLinesThePositionSpans) {
  const struct {
    const char* what;
    SourceInfo where;
    std::string text;
  } cases[] = {
      {"the middle of a one-line query", At(0, 8, 8, 12, "process where x"),
       "Error at line:1,column:9\nM\nprocess where x"},
      {"the third of three lines", At(2, 2, 24, 24, "process where\n  a and\n  b"),
       "Error at line:3,column:3\nM\n  b"},
      {"a span over two lines", At(1, 2, 8, 17, "first\n  second\nthird\nlast"),
       "Error at line:2,column:3\nM\n  second\nthird"},
      {"a position on the empty line after a final line break", At(1, 0, 4, 3, "abc\n"),
       "Error at line:2,column:1\nM\n"},
      {"an empty text", At(0, 0, 0, 0, ""), "Error at line:1,column:1\nM\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Node::FormatError(row.where, "M"), row.text);
  }
}

TEST(FormatError, WithoutTextTheExcerptIsLeftOutAndTraced) {
  traceLines.clear();
  Log::AddHandler(LogTrace, CaptureTrace);
  const std::string text = Node::FormatError(At(4, 6, 30, 31, nullptr), "lost");
  Log::RemoveHandler(LogTrace, CaptureTrace);
  EXPECT_EQ(text, "Error at line:5,column:7\nlost\n");
  ASSERT_EQ(traceLines.size(), 1u);
  EXPECT_NE(traceLines[0].find("Cleanup status (Unexpected failure)"), std::string::npos)
      << traceLines[0];
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Ast_Node.h"
#include "Ast_Query.h"
#include "Parser.h"
#include "support/AstText.h"
#include "support/ParseOutcome.h"

namespace {

using RulqTest::Parse;
using RulqTest::Refusal;

// A row either builds the tree or is refused with the message at a 1-based line and column
// of a one-line query.
struct Row {
  Row(std::string queryIn, std::string treeIn, std::string messageIn = "", size_t columnIn = 0)
      : query(std::move(queryIn)), tree(std::move(treeIn)), message(std::move(messageIn)),
        column(columnIn) {}
  std::string query;
  std::string tree;
  std::string message;
  size_t column;
};

void Check(const Row& row) {
  SCOPED_TRACE(row.query);
  const RulqTest::ParseOutcome out = Parse(row.query);
  if (row.message.empty()) {
    EXPECT_EQ(out.status, 0) << out.log;
    EXPECT_EQ(out.tree, row.tree);
    EXPECT_EQ(out.log, "");
  } else {
    EXPECT_EQ(out.status, StatusCode::FailedToParseRulqSource);
    EXPECT_EQ(out.query, nullptr);
    EXPECT_EQ(out.log, Refusal(1, row.column, row.message, row.query));
  }
}

TEST(ParseQuery, Statements) {
  const Row rows[] = {
      {"process where true", "process where true"},
      {"any where true", "any where true"},
      {"process where true | head 5", "", "Pipes are not supported yet.", 1},
      {"join [process where true] [file where true]", "", "Invalid base query type", 1},
      {"sequence [process where a] [file where b]",
       "sequence [process where a] #0 [file where b] #1"},
      {"sequence [process where a] [file where b] until [network where c]",
       "sequence [process where a] #0 [file where b] #1 until [network where c] #2"},
      {"sequence by user.id with maxspan=5m [process where true] [file where true]",
       "sequence maxspan=5/3 [process where true] by user.id #0 [file where true] by user.id #1"},
      {"sequence with maxspan=5m by user.id [process where true] [file where true]", "",
       "Expected 'by' before 'with'", 26},
      {"sequence by host.id [process where true] by process.pid [file where true] by process.pid",
       "sequence [process where true] by host.id, process.pid #0 "
       "[file where true] by host.id, process.pid #1"},
      // Runs: the repeated node stands in the list once per run, under its first index.
      {"sequence [process where a] with runs=3 [file where b]",
       "sequence [process where a] #0 [process where a] #0 [process where a] #0 "
       "[file where b] #3"},
      {"sequence [a where x] with runs=002 [b where y]",
       "sequence [a where x] #0 [a where x] #0 [b where y] #2"},
      {"sequence [process where a] with runs=1 as x [file where b]",
       "sequence [process where a] as x #0 [file where b] #1"},
      {"sequence [process where a] with foo=7 [file where b]",
       "sequence [process where a] #0 [file where b] #1"},
      {"sequence [process where a] with runs=0 [file where b]", "",
       "Runs integer too big (between 1, 100 supported): 0", 1},
      {"sequence [process where a] with runs=101 [file where b]", "",
       "Runs integer too big (between 1, 100 supported): 101", 1},
      {"sequence [process where a] with runs=99999999999999999999999 [file where b]", "",
       "Runs integer too big (between 1, 100 supported): 99999999999999999999999", 1},
      {"sequence [process where a] with runs=2 as x [file where b]", "",
       "Cannot use an alias with a 'with runs' syntax", 1},
      {"sequence [process where a] [file where b] until [network where c] with runs=2", "",
       "Cannot use 'with runs' on the 'until' term", 1},
      {"sequence [process where a] [file where b] until [network where c] with runs=1", "",
       "Cannot use 'with runs' on the 'until' term", 1},
      // Input after a complete statement.
      {"process where a b", "", "Unexpected input after the query: 'b'", 17},
      {"process where a == b == c", "", "Unexpected input after the query: '=='", 22},
      {"process where 1e == 2", "", "Unexpected input after the query: 'e'", 16},
      {"process where x == \"a\" anD y == 1", "", "Unexpected input after the query: 'anD'",
       24},
      // Refusals inside expressions and literals travel up unchanged.
      {"sequence with maxspan=1.5h [a where true] [b where true]", "",
       "Unable to parse quantity: 1.5", 23},
  };
  for (const Row& row : rows) Check(row);
}

// Texts the direct lexer leaves to the generated one (comments in brackets, triple quotes, raw
// strings with escaped quotes, lexer errors) build the trees of their plainer forms, or are
// refused as before.
TEST(ParseQuery, TextsLexedTheRareWayParseAlike) {
  const struct {
    const char* rare;
    const char* plain;
  } pairs[] = {
      {"process where /* note */ a == 1 and b : \"x\"", "process where a == 1 and b : \"x\""},
      {"process where a == 1 /* a /* nested */ note */ and b", "process where a == 1 and b"},
      {"process where s == \"\"\"q \"r\"\"\"\"", "process where s == \"q \\\"r\\\"\""},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.rare);
    const RulqTest::ParseOutcome rare = Parse(pair.rare);
    const RulqTest::ParseOutcome plain = Parse(pair.plain);
    ASSERT_EQ(rare.status, 0) << rare.log;
    ASSERT_EQ(plain.status, 0) << plain.log;
    EXPECT_EQ(rare.tree, plain.tree);
  }
  const Row refused[] = {
      {"process where a ! b", "", "token recognition error at: '! '", 17},
      {"process where a == \"open", "", "token recognition error at: '\"open'", 20},
      {"process where s == ?\"a\\\"\" or t", "", "Invalid string syntax", 20},
  };
  for (const Row& row : refused) Check(row);
}

std::string Terms(size_t count, const std::string& extra = "") {
  std::string query = "sequence" + extra;
  for (size_t i = 0; i < count; ++i) query += " [process where true]";
  return query;
}

TEST(ParseQuery, SequenceEntriesUpTo256CountRunsAndTheUntilTerm) {
  const std::string limit = "We only support up to 256 sequence terms in a sequence";
  const struct {
    std::string query;
    size_t entries;  // 0 when refused
  } cases[] = {
      {Terms(256), 256},
      {Terms(257), 0},
      {"sequence [a where true] with runs=100 [b where true] with runs=100" + Terms(56).substr(8),
       256},
      {"sequence [a where true] with runs=100 [b where true] with runs=100" + Terms(57).substr(8),
       0},
      {Terms(255) + " until [c where true]", 255},
      {Terms(256) + " until [c where true]", 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.entries);
    const RulqTest::ParseOutcome out = Parse(row.query);
    if (row.entries == 0) {
      EXPECT_EQ(out.status, StatusCode::FailedToParseRulqSource);
      EXPECT_NE(out.log.find(limit), std::string::npos) << out.log;
      continue;
    }
    ASSERT_EQ(out.status, 0) << out.log;
    const auto* sequence = dynamic_cast<const RulqLib::Ast::Sequence*>(out.query.get());
    ASSERT_NE(sequence, nullptr);
    EXPECT_EQ(sequence->terms.size(), row.entries);
  }
}

TEST(ParseQuery, RunsShareOneNodeAndTheUntilTermLeavesTheList) {
  RulqTest::ParseOutcome out =
      Parse("sequence [a where x] with runs=100 [b where y] until [c where z]");
  ASSERT_EQ(out.status, 0) << out.log;
  const auto* sequence = dynamic_cast<const RulqLib::Ast::Sequence*>(out.query.get());
  ASSERT_NE(sequence, nullptr);
  ASSERT_EQ(sequence->terms.size(), 101u);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(sequence->terms[i], sequence->terms[0]);
  EXPECT_EQ(sequence->terms[100]->index, 100u);
  ASSERT_NE(sequence->until, nullptr);
  EXPECT_EQ(sequence->until->index, 101u);
  EXPECT_EQ(sequence->until->filter->eventType, "c");
}

TEST(ParseQuery, SyntaxErrorsAreLoggedOnceAndLeaveTheOutputAlone) {
  auto previous = std::make_shared<RulqLib::Ast::EventFilter>(RulqLib::SourceInfo{}, "kept",
                                                              nullptr);
  std::shared_ptr<RulqLib::Ast::Query> query = previous;
  RulqTest::ParseOutcome out = Parse("process where");
  EXPECT_EQ(out.status, StatusCode::FailedToParseRulqSource);
  EXPECT_EQ(out.log.rfind("Error at line:1,column:14\nmismatched input '<EOF>'", 0), 0u)
      << out.log;
  EXPECT_EQ(out.log.find('\n', out.log.rfind("process where")), std::string::npos);

  EXPECT_EQ(RulqLib::Parser::ParseQuery("process where (", query),
            StatusCode::FailedToParseRulqSource);
  EXPECT_EQ(query, previous);
  EXPECT_EQ(RulqLib::Parser::ParseQuery(nullptr, query), StatusCode::FailedToParseRulqSource);
  EXPECT_EQ(RulqLib::Parser::ParseQuery("", query), StatusCode::FailedToParseRulqSource);
  EXPECT_EQ(query, previous);
}

TEST(ParseQuery, NodesShareTheQueryTextAndKnowTheirPositions) {
  const std::string text = "process where\n  a == 1 and\n  b.c == \"\xc3\xa9\"";
  RulqTest::ParseOutcome out = Parse(text);
  ASSERT_EQ(out.status, 0) << out.log;
  const auto* filter = dynamic_cast<const RulqLib::Ast::EventFilter*>(out.query.get());
  ASSERT_NE(filter, nullptr);
  ASSERT_NE(filter->source.source, nullptr);
  EXPECT_EQ(*filter->source.source, text);
  const RulqLib::SourceInfo& where = filter->condition->source;
  EXPECT_EQ(where.source, filter->source.source);
  // "a" on the second line to the closing quote on the third (characters, not bytes).
  EXPECT_EQ(where.startLine, 1u);
  EXPECT_EQ(where.startColumn, 2u);
  EXPECT_EQ(where.startOffset, 16u);
  EXPECT_EQ(where.stopLine, 2u);
  EXPECT_EQ(where.stopColumn, 11u);
  EXPECT_EQ(where.stopOffset, 38u);
}

TEST(ParseQuery, TreesOfTheSameTextAreEqual) {
  const struct {
    std::string a;
    std::string b;
    bool equal;
  } rows[] = {
      {"sequence [a where x] [b where y]", "sequence [a where x]  [b where y]", true},
      {"sequence [a where x] [b where y]", "sequence [a where x] [b where z]", false},
      {"sequence [a where x] [b where y]", "sequence [a where x] [b where y] [b where y]", false},
      {"sequence [a where x] [b where y] until [c where z]",
       "sequence with maxspan=1s [a where x] [b where y]", false},
      {"sequence [a where x] as p [b where y]", "sequence [a where x] as q [b where y]", false},
      {"process where a regex \"x\"", "process where a regex~ \"x\"", false},
      {"process where a == (null)", "process where a == ((null))", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.a + " / " + row.b);
    const RulqTest::ParseOutcome a = Parse(row.a);
    const RulqTest::ParseOutcome b = Parse(row.b);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(RulqLib::Ast::NodesEqual(a.query.get(), b.query.get()), row.equal);
  }
}

// One thread parses text after text: what each gives must not depend on what came before it, on
// the thread or in the same text's earlier parse. Refusals from each stage of the parse come
// between the trees.
TEST(ParseQuery, EachParseOnAThreadStartsAfresh) {
  const std::string texts[] = {
      "process where a == 1 and b : \"x*\"",
      "process where (a == 1",
      "sequence by h [process where not c] with runs=2 [file where d in (1, 2)]",
      "process where a == 1 ) or b",
      "process where \"open",
      "process where a in (1, 2,, 3) and b",
      "process where " + std::string(40, '(') + "a" + std::string(40, ')'),
      "process where a == 1 | head 2",
      "process where x regex~ (\"a.*\", \"b\") or child of [process where e != null]",
      "process where \x01",
  };
  std::vector<RulqTest::ParseOutcome> alone;
  for (const std::string& text : texts) {
    std::thread([&] { alone.push_back(Parse(text)); }).join();
  }
  size_t refused = 0;
  for (const RulqTest::ParseOutcome& out : alone) {
    EXPECT_FALSE(out.status == 0 ? out.tree.empty() : out.log.empty());
    if (out.status != 0) ++refused;
  }
  EXPECT_GE(refused, 6u);
  const size_t count = std::size(texts);
  for (size_t pass = 0; pass < 3 * count; ++pass) {
    // Forward, backward, then each text twice in a row.
    const size_t i = pass < count ? pass : pass < 2 * count ? 2 * count - 1 - pass : pass - 2 * count;
    for (int repeat = 0; repeat < (pass < 2 * count ? 1 : 2); ++repeat) {
      SCOPED_TRACE(texts[i]);
      const RulqTest::ParseOutcome out = Parse(texts[i]);
      EXPECT_EQ(out.status, alone[i].status);
      EXPECT_EQ(out.tree, alone[i].tree);
      EXPECT_EQ(out.log, alone[i].log);
    }
  }
}

TEST(ParseQuery, ThreadsParseAtOnce) {
  const std::string queries[] = {
      "process where a == 1 and b : \"x*\"",
      "sequence by h with maxspan=5m [process where not c] with runs=2 [file where d in (1, 2)]",
      "process where x regex~ (\"a.*\", \"b\") or child of [process where e != null]",
  };
  std::string expected[3];
  for (int i = 0; i < 3; ++i) expected[i] = Parse(queries[i]).tree;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const int which = (i + t) % 3;
        std::shared_ptr<RulqLib::Ast::Query> query;
        if (RulqLib::Parser::ParseQuery(queries[which].c_str(), query) != 0 ||
            RulqTest::AstText(query.get()) != expected[which])
          ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_FALSE(expected[1].empty());
}

}  // namespace

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Recognizers.h"

namespace {

using RulqTest::Lucene;
using RulqTest::Rulq;

// The listener throws on every ambiguity or full-context report, so valid input that parses to
// the end shows that such reports never reject what the language allows.
std::string ParseWhole(const std::string& query) {
  Rulq run(query);
  try {
    run.parser.statement();
    if (run.tokens.LA(1) != antlr4::Token::EOF) return "stopped before the end";
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

std::string ParsePattern(const std::string& pattern) {
  Lucene run(pattern);
  try {
    run.parser.singleRegExp();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

TEST(ValidInput, ExampleQueries) {
  const char* queries[] = {
      "process where true",
      "any where true",
      "any where x == 1",
      "process where true | head 5",
      "process where a == null and a != null and null == a and a == (null)",
      "process where process.args[0] == \"x\" or process.args[18446744073709551616] == 1",
      "process where startswith~(a, \"x\") and x : \"abc\" and x not in~ (1, 2)",
      "process where x regex~ (\"a.*\", \"b.*\") or x like \"a*\" or x regex \"a|b\"",
      "process where descendant of [process where true] and child of [process where true]",
      "process where Child of [process where true]",
      "process where $var == 1 and `odd name`.x[2].y >= -1.5E-3",
      "process where a == .5e2 or a == 1.5 or a == 18446744073709551615 or a == 1e-400",
      "process where s == \"\\u{1F600}\" or s == \"a\\tb\" or s == 'q\\'t' or s == ?\"C:\\x\"",
      "process where s == \"\"\"triple \"quoted\" text\"\"\"",
      "process where not (a or b) and -x * 2 + y % 3 - z / 4 < 10",
      "process where f() == g~(a, b, h(c))",
      "process where x // a comment\n and /* a /* nested */ one */ y",
      "sequence by host.id [process where true] by process.pid [file where true] by process.pid",
      "sequence by user.id with maxspan=5m [process where true] [file where true]",
      "sequence with maxspan=5m by user.id [process where true] [file where true]",
      "sequence with maxspan=30s [process where true] with runs=2 as a [file where true]",
      "sequence [x where true] with runs=3 as p [y where true] until [z where true]",
      "join [process where true] [file where true]",
      "join by a, b [x where true] by c [y where true] until [z where true] | tail 1, 2",
  };
  for (const char* query : queries) {
    EXPECT_EQ(ParseWhole(query), "") << query;
  }
}

TEST(ValidInput, ExamplePatterns) {
  const char* patterns[] = {
      "a",     "ab",    "abc",    "a.c",  "a\\.c",  "a|b",    "a|b|c",  "ab*",
      "a?",    "a+",    "a**",    "a{2}", "a{2,}",  "a{2,5}", "a{5,2}", "a{2}{3}",
      "(ab)*", "[0-9]", "[^a-z]", "[-a]", "[\\-a]", "[\\]]",  "\\a",    "\"ab\"*",
      "a&b",   "~a",    "<1-5>",  "@",    "#",      "a,b",    "[09]",   "x\ny",
  };
  for (const char* pattern : patterns) {
    EXPECT_EQ(ParsePattern(pattern), "") << pattern;
  }
}

// Random queries over every expression form, each valid by construction.
class QueryGenerator {
 public:
  explicit QueryGenerator(unsigned seed) : random_(seed) {}

  std::string Query() {
    switch (Pick(4)) {
      case 0:
        return "sequence by " + Path() + " with maxspan=" + std::to_string(Pick(100)) + "m " +
               Term(true) + " " + Term(true) + (Pick(2) ? " until " + Term(true) : "");
      case 1:
        return "join " + Term(false) + " " + Term(false);
      default:
        return Filter();
    }
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  std::string Filter() { return (Pick(4) ? "process" : "any") + std::string(" where ") + Bool(4); }
  std::string Term(bool inSequence) {
    return "[" + Filter() + "]" + (Pick(3) == 0 ? " by " + Path() : "") +
           (inSequence && Pick(3) == 0 ? " with runs=2" : "");
  }

  std::string Bool(int depth) {
    if (depth == 0) return Comparison(1);
    switch (Pick(6)) {
      case 0:
        return Bool(depth - 1) + " and " + Bool(depth - 1);
      case 1:
        return Bool(depth - 1) + " or " + Bool(depth - 1);
      case 2:
        return "not " + Bool(depth - 1);
      case 3:
        return "descendant of [" + std::string("process where ") + Bool(depth - 1) + "]";
      default:
        return Comparison(depth - 1);
    }
  }

  std::string Comparison(int depth) {
    static const char* operators[] = {"==", "!=", "<", "<=", ">", ">="};
    if (Pick(3) == 0) return Value(depth);
    return Value(depth) + " " + operators[Pick(6)] + " " + Value(depth);
  }

  std::string Value(int depth) {
    static const char* arithmetic[] = {"+", "-", "*", "/", "%"};
    if (depth > 0 && Pick(3) == 0) {
      return Value(depth - 1) + " " + arithmetic[Pick(5)] + " " + Value(depth - 1);
    }
    if (depth > 0 && Pick(6) == 0) return "-" + Value(depth - 1);
    return Primary(depth);
  }

  std::string Primary(int depth) {
    static const char* predicates[] = {"like", "like~", "regex", "regex~", ":"};
    switch (Pick(8)) {
      case 0:
        return Constant();
      case 1:
        return "f" + std::to_string(Pick(3)) + (Pick(2) ? "~" : "") + "(" +
               (Pick(2) ? Value(depth > 0 ? depth - 1 : 0) : "") + ")";
      case 2:
        return "(" + (depth > 0 ? Bool(depth - 1) : Path()) + ")";
      case 3:
        return Path() + (Pick(2) ? " not" : "") + (Pick(2) ? " in (" : " in~ (") + Constant() +
               ", " + Value(0) + ")";
      case 4:
        return Path() + " " + predicates[Pick(5)] + " " +
               (Pick(2) ? String() : "(" + String() + ", " + String() + ")");
      default:
        return Path();
    }
  }

  std::string Path() {
    static const char* names[] = {"process", "pid", "`file name`", "@timestamp", "_x"};
    std::string path = Pick(8) == 0 ? "$v" + std::to_string(Pick(9)) : names[Pick(5)];
    if (path[0] == '$') return path;
    for (size_t steps = Pick(3); steps > 0; --steps) {
      path += Pick(2) ? "." + std::string(names[Pick(5)]) : "[" + std::to_string(Pick(10)) + "]";
    }
    return path;
  }

  std::string String() {
    static const char* strings[] = {"\"a*\"", "'b?'", "?\"c\\d\"", "\"\"\"e\"\"\"", "\"\\u{41}\""};
    return strings[Pick(5)];
  }

  std::string Constant() {
    static const char* constants[] = {"null", "true", "false", "0", "42", "1.5", ".5e3", "1e9"};
    return Pick(3) == 0 ? String() : constants[Pick(8)];
  }

  std::mt19937 random_;
};

TEST(ValidInput, GeneratedQueriesNeedNoFullContextPrediction) {
  QueryGenerator generator(20261215);
  for (int i = 0; i < 1500; ++i) {
    const std::string query = generator.Query();
    ASSERT_EQ(ParseWhole(query), "") << query;
  }
}

// The recognizers' shared tables and prediction caches serve parsers on several threads.
TEST(ValidInput, ParsersOnSeveralThreads) {
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([t, &failures] {
      QueryGenerator generator(static_cast<unsigned>(t) + 1);
      for (int i = 0; i < 150 && failures[t].empty(); ++i) {
        const std::string query = generator.Query();
        const std::string error = ParseWhole(query);
        if (!error.empty()) failures[t] = query + ": " + error;
        const std::string patternError = ParsePattern("a{2}b[^c-e]|(f|g)*");
        if (!patternError.empty()) failures[t] = patternError;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../../bench/endpoint_rulq/GeneratedRules.h"
#include "GeneratedRoad.h"
#include "Parser.h"
#include "QuickLexer.h"
#include "QuickParser.h"
#include "support/AstText.h"

namespace {

using RulqLib::Ast::Node;
using RulqLib::Ast::Query;

std::string QuickParsePosition(const RulqLib::SourceInfo& where) {
  return std::to_string(where.startLine) + ":" + std::to_string(where.startColumn) + "@" +
         std::to_string(where.startOffset) + "-" + std::to_string(where.stopLine) + ":" +
         std::to_string(where.stopColumn) + "@" + std::to_string(where.stopOffset);
}

// Every node's class, position and children, a node met again as a reference to its first
// appearance; the values come from the one-line form of the whole tree.
void QuickParseDumpNode(const Node* node, const std::string* text, std::map<const Node*, size_t>& seen,
              std::string& out) {
  if (node == nullptr) {
    out += "-";
    return;
  }
  if (const auto found = seen.find(node); found != seen.end()) {
    out += "@" + std::to_string(found->second);
    return;
  }
  seen.emplace(node, seen.size());
  out += node->TypeName() + "[" + QuickParsePosition(node->source) + "]";
  if (node->source.source == nullptr || *node->source.source != *text) out += "<other text>";
  out += "(";
  for (const Node* child : node->GetChildren()) {
    QuickParseDumpNode(child, text, seen, out);
    out += " ";
  }
  out += ")";
}

std::string QuickParseDump(const Query* query, const std::string& text) {
  std::map<const Node*, size_t> seen;
  std::string out = RulqTest::AstText(query) + "\n";
  QuickParseDumpNode(query, &text, seen, out);
  return out;
}

// The direct road's tree, or false where it declines.
bool QuickParseDirectTree(const std::string& text, std::string& dump) {
  std::vector<RulqLib::Parser::LexedToken> lexed;
  if (!RulqLib::Parser::QuickLex(text, lexed)) return false;
  std::shared_ptr<Query> query;
  if (!RulqLib::Parser::QuickParse(std::make_shared<const std::string>(text), lexed, query))
    return false;
  dump = QuickParseDump(query.get(), text);
  return true;
}

// What the direct road takes the generated one accepts with the identical tree, and the parser
// as a whole gives the generated road's verdict and tree. Returns whether the direct road took it.
bool ExpectSameQuickTree(const std::string& text) {
  std::shared_ptr<Query> generated;
  const bool accepted = RulqLib::Parser::ParseQueryGenerated(text.c_str(), generated) == 0;
  const std::string generatedDump = accepted ? QuickParseDump(generated.get(), text) : "";
  std::shared_ptr<Query> parsed;
  const bool parsedAccepted = RulqLib::Parser::ParseQuery(text.c_str(), parsed) == 0;
  EXPECT_EQ(parsedAccepted, accepted) << text;
  if (parsedAccepted && accepted) {
    EXPECT_EQ(QuickParseDump(parsed.get(), text), generatedDump) << text;
  }
  std::string direct;
  if (!QuickParseDirectTree(text, direct)) return false;
  EXPECT_TRUE(accepted) << "took what the generated road refuses: " << text;
  EXPECT_EQ(direct, generatedDump) << text;
  return true;
}

TEST(QuickParser, BuildsTheGeneratedRulesAsTheGeneratedRoad) {
  for (bool ownKinds : {false, true}) {
    for (const std::string& rule : GeneratedRules::Rules(ownKinds)) {
      EXPECT_TRUE(ExpectSameQuickTree(rule)) << "declined: " << rule;
    }
  }
}

TEST(QuickParser, ShapesAtTheEdgesOfWhatItTakes) {
  struct Case {
    const char* what;
    std::string text;
    bool taken;
  };
  const std::string p = "process where ";
  const std::string term = "[process where a == 1]";
  const Case cases[] = {
      {"and binds tighter than or", p + "a or b and c or d", true},
      {"or on the right of and", p + "a and (b or c) and d", true},
      {"not binds tighter than and", p + "not a and not b or not c == 1", true},
      {"not over a comparison", p + "not a < 1", true},
      {"arithmetic precedence", p + "a + b * c - d / e % f == 1", true},
      {"left associativity", p + "a - b - c == a / b / c", true},
      {"unary minus binds tightest", p + "-a * b == - -c + +d", true},
      {"unary minus over a set", p + "-a in (1, 2)", true},
      {"a set on the right of plus", p + "a + b in (1) == c in (2) * 3", true},
      {"every comparison", p + "a == 1 and b != 2 and c < 3 and d <= 4 and e > 5 and f >= 6", true},
      {"null tests either way", p + "a == null and null != b and (null) == c and null == null", true},
      {"a parenthesized null", p + "a == (null) or ((null))", true},
      {"comparisons do not chain", p + "a == b == c", false},
      {"nested calls", p + "f(g(h(a), 1), \"x\") and f() and startswith~(a, \"b\")", true},
      {"a call with a trailing comma", p + "f(a,)", false},
      {"a caseless name without a call", p + "a~ == 1", false},
      {"sets and string predicates",
       p + "a not in (1, 2) and b in~ (\"x\") and c : \"x*\" and d like (\"x\", \"y\") and "
           "e regex~ \"x.*\" and f like~ \"y\" and g regex \"z\" and h : (null, 1, true)",
       true},
      {"not before a string predicate", p + "a not like \"x\"", false},
      {"an empty set", p + "a in ()", false},
      {"a string predicate over an expression", p + "a : b", false},
      {"names, indexes and variables", p + "process.args[0].x == `a b`.c and $v.x == a.`b```", true},
      {"an index beyond 64 bits", p + "a[99999999999999999999] == 1", false},
      {"an index that is not a whole number", p + "a[1.5] == 1", false},
      {"process checks", p + "child of [process where true] and descendant of [any where a == 1] "
                             "or event of [file where b]", true},
      {"an unknown relationship", p + "cousin of [process where true]", false},
      {"literals", p + "a == 1.5 or a == .5e3 or a == 1e-2 or a == true or a == false", true},
      {"an integer beyond 64 bits", p + "a == 99999999999999999999", true},
      {"escapes", p + "a == \"\\u{1F600}\\t\\\"\\\\\\n\" and b == \"\\u{41}\"", true},
      {"a refused escape", p + "a == \"\\x\"", false},
      {"a surrogate escape", p + "a == \"\\u{D800}\"", false},
      {"a single-quoted string", p + "a == 'x'", false},
      {"a raw string", p + "a == ?\"x\"", false},
      {"unicode text and positions", "process where a == \"\xe6\x97\xa5\xe6\x9c\xac\"\n and b : "
                                     "\"\xc3\xa9*\" and c == 1",
       true},
      {"line comments", "process // kind\nwhere a == 1 // tail", true},
      {"bracketed comments", "process where /* c */ a == 1", false},
      {"any event", "any where true", true},
      {"sequences", "sequence " + term + " " + term, true},
      {"by keys and maxspan", "sequence by a, b.c with maxspan=5m " + term + " by d " + term +
                                  " by e until " + term + " by f",
       true},
      {"maxspan alone", "sequence with maxspan=1h " + term + term, true},
      {"a key indexed before a term", "sequence by a[1] " + term + term, true},
      {"runs and aliases", "sequence " + term + " with runs=3 " + term + " as x", true},
      {"another key than runs", "sequence " + term + " with foo=3 " + term, true},
      {"runs with an alias", "sequence " + term + " with runs=2 as x " + term, false},
      {"runs beyond the limit", "sequence " + term + " with runs=101 " + term, false},
      {"runs on the until term", "sequence " + term + term + " until " + term + " with runs=2", false},
      {"a fractional maxspan", "sequence with maxspan=1.5h " + term + term, false},
      {"a maxspan without unit", "sequence with maxspan=5 " + term + term, false},
      {"an unknown unit", "sequence with maxspan=5y " + term + term, false},
      {"by after with", "sequence with maxspan=5m by a " + term + term, false},
      {"a single term", "sequence " + term, false},
      {"a term after until", "sequence " + term + term + " until " + term + term, false},
      {"joins", "join " + term + term, false},
      {"pipes", p + "true | head 5", false},
      {"input after the query", p + "a == 1)", false},
      {"a missing operand", p + "a ==", false},
      {"an empty text", "", false},
      {"a missing condition", "process where", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.text);
    EXPECT_EQ(ExpectSameQuickTree(c.text), c.taken);
  }
}

std::string QuickParseChain(const std::string& head, const char* op, const std::string& item, size_t n) {
  std::string text = head + item;
  for (size_t i = 1; i < n; ++i) text += op + item;
  return text;
}

// Long chains nest the generated parser's tree one level for each operator: around its depth
// limit the direct road may decline what the generated one still takes, never the reverse.
TEST(QuickParser, DepthAndNestingLimits) {
  size_t taken = 0;
  for (size_t n = 994; n <= 1020; ++n) {
    SCOPED_TRACE(n);
    if (ExpectSameQuickTree(QuickParseChain("process where ", " or ", "a", n))) ++taken;
    ExpectSameQuickTree(QuickParseChain("process where ", " + ", "a", n) + " == 1");
  }
  EXPECT_GT(taken, 0u);
  EXPECT_TRUE(ExpectSameQuickTree(QuickParseChain("process where ", " and ", "a == 1", 500)));
  // Declined long before the end: the tree built so far is released without deep recursion.
  for (const char* link : {" or a", " * a", ".b", "[0]"}) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(ExpectSameQuickTree(QuickParseChain("process where a", "", link, 20000) +
                                     " == 1"));
  }
  const size_t beyond = RulqLib::Parser::kMaxNestingLevels + 1;
  EXPECT_FALSE(ExpectSameQuickTree("process where " + std::string(beyond, '(') + "a" +
                              std::string(beyond, ')')));
  EXPECT_FALSE(ExpectSameQuickTree(QuickParseChain("process where ", "", "not ", beyond) + "a"));
  EXPECT_FALSE(ExpectSameQuickTree(QuickParseChain("process where ", "", "-", beyond) + "a == 1"));
}

// Random texts of the grammar's shapes, one in three then broken by dropping, doubling or
// inserting one token, so they fall on both sides of what the direct road takes.
class QuickParseRandomText {
 public:
  explicit QuickParseRandomText(uint32_t seed) : random_(seed) {}

  std::string Next() {
    parts_.clear();
    if (Pick(4) == 0) {
      Add("sequence");
      if (Pick(2) == 0) Add("by"), Arithmetic(1);
      if (Pick(2) == 0) Add("with maxspan=5m");
      for (size_t n = 2 + Pick(2); n > 0; --n) {
        Add("[process where"), Boolean(2), Add("]");
        if (Pick(3) == 0) Add("by"), Arithmetic(1);
        if (Pick(4) == 0) Add(Pick(2) == 0 ? "with runs=2" : "as x");
      }
      if (Pick(3) == 0) Add("until [file where"), Boolean(1), Add("]");
    } else {
      Add(Pick(5) == 0 ? "any where" : "process where");
      Boolean(3);
    }
    if (Pick(3) == 0) {
      const size_t at = Pick(parts_.size());
      switch (Pick(3)) {
        case 0: parts_.erase(parts_.begin() + at); break;
        case 1: parts_.insert(parts_.begin() + at, parts_[at]); break;
        default: parts_.insert(parts_.begin() + at, kLoose[Pick(std::size(kLoose))]); break;
      }
    }
    std::string text;
    for (const std::string& part : parts_) text += part + (Pick(8) == 0 ? "\n" : " ");
    return text;
  }

 private:
  static constexpr const char* kLoose[] = {"(", ")", ",", "not", "and", "-", "in", ":", "[",
                                           "]", "by", "with", "==", "null", "f(", "'x'"};

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  void Add(const char* part) { parts_.emplace_back(part); }

  void Operand(int depth) {
    static const char* const kLeaves[] = {"a", "b.c", "x[0]", "$v", "`q`", "1", "2.5", "\"s\"",
                                          "null", "true", "\"\\u{41}\"", "\"\xc3\xa9\""};
    switch (depth > 0 ? Pick(6) : 0) {
      case 1:
        Add(Pick(2) == 0 ? "f(" : "startswith~(");
        for (size_t n = Pick(3); n > 0; --n) Arithmetic(depth - 1), Add(n > 1 ? "," : "");
        Add(")");
        return;
      case 2: Add("("), Boolean(depth - 1), Add(")"); return;
      case 3: Add(Pick(2) == 0 ? "-" : "+"), Operand(depth - 1); return;
      default: Add(kLeaves[Pick(std::size(kLeaves))]); return;
    }
  }

  void Arithmetic(int depth) {
    static const char* const kOps[] = {"+", "-", "*", "/", "%"};
    Operand(depth);
    for (size_t n = Pick(3); n > 0; --n) Add(kOps[Pick(std::size(kOps))]), Operand(depth);
  }

  void Value(int depth) {
    static const char* const kComparisons[] = {"==", "!=", "<", "<=", ">", ">="};
    static const char* const kPredicates[] = {":", "like", "like~", "regex", "regex~"};
    Arithmetic(depth);
    switch (Pick(4)) {
      case 0: Add(kComparisons[Pick(std::size(kComparisons))]), Arithmetic(depth); return;
      case 1:
        Add(Pick(2) == 0 ? "not in (" : "in~ (");
        for (size_t n = 1 + Pick(3); n > 0; --n) Arithmetic(depth - 1), Add(n > 1 ? "," : "");
        Add(")");
        return;
      case 2: Add(kPredicates[Pick(std::size(kPredicates))]), Add("\"x*\""); return;
      default: return;
    }
  }

  void Boolean(int depth) {
    switch (depth > 0 ? Pick(5) : 0) {
      case 1: Add("not"), Boolean(depth - 1); return;
      case 2: Boolean(depth - 1), Add(Pick(2) == 0 ? "and" : "or"), Boolean(depth - 1); return;
      case 3: Add("child of [process where"), Boolean(depth - 1), Add("]"); return;
      default: Value(depth); return;
    }
  }

  std::mt19937 random_;
  std::vector<std::string> parts_;
};

// Whatever the direct road takes near its borders builds the generated road's tree.
TEST(QuickParser, AgreesOnTextsNearItsBorders) {
  QuickParseRandomText texts(20261216);
  size_t taken = 0;
  const size_t total = 5000;
  for (size_t i = 0; i < total && !HasFailure(); ++i) {
    const std::string text = texts.Next();
    if (ExpectSameQuickTree(text)) ++taken;
  }
  // Only a share of texts that took the direct road makes the comparison mean something.
  EXPECT_GT(taken, total / 3) << taken;
  EXPECT_LT(taken, total) << taken;
}

}  // namespace

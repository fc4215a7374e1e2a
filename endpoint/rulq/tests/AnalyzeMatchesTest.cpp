#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Ast_Constant.h"
#include "Ast_Function.h"
#include "Ast_Path.h"
#include "Ast_Query.h"
#include "EventSchema.h"
#include "Parser.h"
#include "support/DebugLog.h"
#include "support/Schema.h"

namespace {

using namespace RulqLib;
using namespace RulqLib::Ast;
using Types::PrimitiveTypeInfo;
using Types::TypeInfo;

using RulqTest::Schema;

struct Outcome {
  StatusCode status = StatusCode::UnexpectedFailure;
  std::shared_ptr<Query> query;
  std::vector<std::string> lines;
};

Outcome AnalyzeText(const std::string& text) {
  Outcome outcome;
  EXPECT_EQ(Parser::ParseQuery(text.c_str(), outcome.query), StatusCode::Success) << text;
  if (!outcome.query) return outcome;
  RulqTest::DebugLog log;
  outcome.status = outcome.query->Analyze(Schema());
  outcome.lines = log.Lines();
  return outcome;
}

struct Case {
  const char* query;
  StatusCode status;
  const char* position;  // null: no debug line at all
  const char* message;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Outcome outcome = AnalyzeText(c.query);
    EXPECT_EQ(outcome.status, c.status) << c.query;
    if (c.position == nullptr) {
      EXPECT_TRUE(outcome.lines.empty()) << c.query << " logged " << outcome.lines[0];
      continue;
    }
    ASSERT_EQ(outcome.lines.size(), 1u) << c.query;
    EXPECT_EQ(outcome.lines[0].rfind(std::string(c.position) + "\n" + c.message + "\n", 0), 0u)
        << c.query << " gave " << outcome.lines[0];
  }
}

constexpr StatusCode kOk = StatusCode::Success;
constexpr StatusCode kRefused = StatusCode::SemanticErrorInRulqSource;

TEST(AnalyzeSets, MembersShareOneType) {
  RunCases({
      {"process where process.name in (\"a\", \"b\", null)", kOk, nullptr, nullptr},
      {"process where process.pid in (1, -2, 3.5)", kOk, nullptr, nullptr},
      {"process where process.interactive in (true, false, true)", kOk, nullptr, nullptr},
      {"process where process.args in (\"a\", \"b\")", kOk, nullptr, nullptr},
      {"process where process.name not in (\"a\", \"b\", \"c\")", kOk, nullptr, nullptr},
      {"process where null in (1, 2)", kOk, nullptr, nullptr},
      {"process where process.name in (\"a\", 1)", kRefused, "Error at line:1,column:37",
       "Invalid comparison between string and unsigned integer"},
      {"process where process.pid in (1, 2.5, true)", kRefused, "Error at line:1,column:39",
       "Invalid comparison between double and boolean"},
      {"process where process.name in~ (\"A\", 1)", kRefused, "Error at line:1,column:38",
       "Invalid comparison between string and unsigned integer"},
      {"process where process.pid in~ (\"1\")", kRefused, "Error at line:1,column:15",
       "Expected string, not unsigned integer"},
      {"process where process.parent in (1)", kRefused, "Error at line:1,column:15",
       "Expected a primitive, not object{...}"},
  });
}

TEST(AnalyzePatterns, TextAgainstStringPatterns) {
  RunCases({
      {"process where process.name like \"a*\"", kOk, nullptr, nullptr},
      {"process where process.name like~ (\"a*\", \"b\")", kOk, nullptr, nullptr},
      {"process where process.name regex \"[a-z]+\"", kOk, nullptr, nullptr},
      {"process where process.name : \"*x*\"", kOk, nullptr, nullptr},
      {"process where process.args like \"-c\"", kOk, nullptr, nullptr},
      {"process where null like \"a\"", kOk, nullptr, nullptr},
      // The tested value is checked without a message of its own.
      {"process where process.pid like \"1*\"", kRefused, nullptr, nullptr},
      {"process where process.interactive regex \"t.*\"", kRefused, nullptr, nullptr},
  });
}

// Nodes that other builders make: the engine's own patterns, and patterns that are not strings.
TEST(AnalyzePatterns, BuiltMatches) {
  const SourceInfo at;
  auto text = [&] { return std::make_shared<String>(at, "x"); };
  auto number = [&] { return std::make_shared<UnsignedInteger>(at, 1); };
  TypeInfo out;
  EXPECT_EQ(std::make_shared<PCRERegexMatch>(at, text(), ExpressionList{text()})->GetType(out), kOk);
  EXPECT_TRUE(out.IsPrimitive(PrimitiveTypeInfo::Boolean));
  EXPECT_EQ(std::make_shared<PCRERegexMatch>(at, std::make_shared<Null>(at), ExpressionList{text()})
                ->GetType(out),
            kOk);

  RulqTest::DebugLog log;
  EXPECT_EQ(std::make_shared<PCRERegexMatch>(at, number(), ExpressionList{text()})->GetType(out),
            kRefused);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("\nExpected string, not unsigned integer\n"), std::string::npos);
  EXPECT_EQ(std::make_shared<PCRERegexMatch>(at, text(), ExpressionList{number()})->GetType(out),
            kRefused);
  EXPECT_EQ(std::make_shared<Like>(at, text(), ExpressionList{text(), std::make_shared<Null>(at)})
                ->GetType(out),
            kRefused);
  EXPECT_EQ(std::make_shared<LuceneRegexMatch>(at, text(), ExpressionList{number()})->GetType(out),
            kRefused);
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(AnalyzeAncestry, InnerFilterStandsAlone) {
  const Outcome outcome = AnalyzeText(
      "process where process.pid == 1 and descendant of [network where destination.port == 22]");
  ASSERT_EQ(outcome.status, kOk);
  auto* filter = static_cast<EventFilter*>(outcome.query.get());
  auto* conjunction = dynamic_cast<And*>(filter->condition.get());
  ASSERT_NE(conjunction, nullptr);
  auto* coalesce = dynamic_cast<CoalesceBool*>(conjunction->right.get());
  ASSERT_NE(coalesce, nullptr);
  auto* check = dynamic_cast<DescendantOf*>(coalesce->child.get());
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->filter->eventTypeMask, Schema().eventTypes.at("network").mask);
  EXPECT_NE(dynamic_cast<CoalesceBool*>(check->filter->condition.get()), nullptr);

  RunCases({
      {"file where child of [process where true] and event of [process where true]", kOk, nullptr,
       nullptr},
      {"process where child of [dns where true]", kRefused, "Error at line:1,column:25",
       "Event type not found: dns"},
      // The inner filter does not see the outer kind's fields.
      {"network where event of [process where destination.port == 1]", kRefused,
       "Error at line:1,column:39", "Unknown top-level field destination"},
  });
}

TEST(AnalyzeSequences, JoinKeysAndAliases) {
  RunCases({
      {"sequence [process where true] [file where true]", kOk, nullptr, nullptr},
      {"sequence by process.pid [process where true] [file where true] until [network where true]",
       kOk, nullptr, nullptr},
      {"sequence [process where true] by process.pid [file where true] by process.pid, "
       "process.name",
       kRefused, "Error at line:1,column:46", "Expected 1 join keys, got 2"},
      {"sequence [process where true] by process.pid [file where true] by process.pid until "
       "[network where true]",
       kRefused, "Error at line:1,column:85", "Expected 1 join keys, got 0"},
      {"sequence [process where true] by process.interactive [file where true] by process.name",
       kRefused, "Error at line:1,column:75", "Incompatible join type string"},
      {"sequence [process where true] by null [file where true] by null", kRefused,
       "Error at line:1,column:34", "Expected a non-null primitive, not null"},
      {"sequence [process where true] by process.args [file where true] by process.args", kRefused,
       "Error at line:1,column:34", "Expected a non-null primitive, not string[]"},
      {"sequence [process where true] as a [file where a.process.pid == process.pid] "
       "until [network where process.name == \"x\"]",
       kOk, nullptr, nullptr},
      // The until filter and the keys see the event alone.
      {"sequence [process where true] as a [file where a.process.pid == process.pid] "
       "until [network where a.process.name == \"x\"]",
       kRefused, "Error at line:1,column:99", "Alias a cannot be used in until"},
      {"sequence [process where true] as a [file where true] by a.process.pid", kRefused,
       "Error at line:1,column:57", "Alias a cannot be used in a join key"},
      {"sequence with maxspan=21350398d [process where true] [file where true]", kOk, nullptr,
       nullptr},
      {"sequence with maxspan=21350399d [process where true] [file where true]", kRefused,
       "Error at line:1,column:23", "Time span too large"},
      {"sequence [process where process.args == \"-c\"] with runs=2 [file where true]", kOk,
       nullptr, nullptr},
      {"sequence [process where a.process.pid == 1] as a [file where true]", kRefused,
       "Error at line:1,column:25", "Unknown top-level field a"},
      {"sequence [process where true] [file where nope == 1]", kRefused,
       "Error at line:1,column:43", "Unknown top-level field nope"},
  });
}

TEST(AnalyzeSequences, KeyTypesWiden) {
  struct KeyCase {
    const char* query;
    std::vector<PrimitiveTypeInfo> keyTypes;
  };
  const std::vector<KeyCase> cases = {
      {"sequence [process where true] [file where true]", {}},
      {"sequence [process where true] by process.pid [file where true] by -process.pid",
       {PrimitiveTypeInfo::SignedInteger}},
      {"sequence [process where true] by process.pid, process.name "
       "[file where true] by process.pid * 1.5, file.path",
       {PrimitiveTypeInfo::Double, PrimitiveTypeInfo::String}},
      {"sequence by process.pid [process where true] with runs=2 [file where true]",
       {PrimitiveTypeInfo::UnsignedInteger}},
  };
  for (const KeyCase& c : cases) {
    const Outcome outcome = AnalyzeText(c.query);
    ASSERT_EQ(outcome.status, kOk) << c.query;
    const auto& keyTypes = static_cast<Sequence&>(*outcome.query).keyTypes;
    ASSERT_EQ(keyTypes.size(), c.keyTypes.size()) << c.query;
    for (size_t i = 0; i < keyTypes.size(); ++i)
      EXPECT_TRUE(keyTypes[i].IsPrimitive(c.keyTypes[i])) << c.query << " key " << i;
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Ast_Query.h"
#include "EventRecord.h"
#include "EventSchema.h"
#include "Parser.h"
#include "VM_Executor.h"
#include "support/Schema.h"

namespace {

using namespace RulqLib;

using RulqTest::Schema;

// A small process event; an empty optional is an absent field.
struct Facts {
  std::optional<uint64_t> pid;
  std::optional<uint64_t> parentPid;
  std::optional<std::string> name;
  std::optional<std::string> parentName;
  std::optional<std::string> userName;
  std::optional<bool> interactive;
  std::optional<std::vector<std::string>> args;
};

// Three values: false, true, null.
enum Tri { kFalse = 0, kTrue = 1, kNull = 2 };

Tri Of(bool value) { return value ? kTrue : kFalse; }
Tri And(Tri a, Tri b) {
  if (a == kFalse || b == kFalse) return kFalse;
  return a == kNull || b == kNull ? kNull : kTrue;
}
Tri Or(Tri a, Tri b) {
  if (a == kTrue || b == kTrue) return kTrue;
  return a == kNull || b == kNull ? kNull : kFalse;
}
Tri Not(Tri a) { return a == kNull ? kNull : Of(a == kFalse); }
Tri Coalesce(Tri a) { return a == kNull ? kFalse : a; }

// A numeric operand: a field or a constant, compared by value across signs.

// One random condition with its text and its reference value.
struct Condition {
  std::string text;
  Tri value;
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  Facts Event() {
    Facts facts;
    if (Coin()) facts.pid = Pick(4);
    if (Coin()) facts.parentPid = Pick(4);
    if (Coin()) facts.name = Coin() ? "a" : "b";
    if (Coin()) facts.parentName = Coin() ? "a" : "b";
    if (Coin()) facts.userName = Coin() ? "a" : "b";
    if (Coin()) facts.interactive = Coin();
    if (Coin()) {
      facts.args.emplace();
      for (uint32_t i = Pick(3); i > 0; --i) facts.args->push_back(Coin() ? "a" : "b");
    }
    return facts;
  }

  Condition Make(const Facts& facts, int depth) {
    if (depth > 0) {
      switch (Pick(4)) {
        case 0: {
          Condition a = Make(facts, depth - 1);
          Condition b = Make(facts, depth - 1);
          return {"(" + a.text + " and " + b.text + ")", And(a.value, b.value)};
        }
        case 1: {
          Condition a = Make(facts, depth - 1);
          Condition b = Make(facts, depth - 1);
          return {"(" + a.text + " or " + b.text + ")", Or(a.value, b.value)};
        }
        case 2: {
          Condition a = Make(facts, depth - 1);
          return {"not " + a.text, Not(a.value)};
        }
        default: break;
      }
    }
    return Leaf(facts);
  }

 private:
  bool Coin() { return random_() % 2 == 0; }
  uint32_t Pick(uint32_t n) { return random_() % n; }

  // Operand of a numeric comparison: its text and value (empty when the field is absent).
  std::pair<std::string, std::optional<int64_t>> NumberOperand(const Facts& facts) {
    switch (Pick(4)) {
      case 0: return {"process.pid", facts.pid ? std::optional<int64_t>(*facts.pid) : std::nullopt};
      case 1:
        return {"process.parent.pid",
                facts.parentPid ? std::optional<int64_t>(*facts.parentPid) : std::nullopt};
      case 2: return {"-1", -1};
      default: {
        const int64_t value = Pick(4);
        return {std::to_string(value), value};
      }
    }
  }

  Condition Leaf(const Facts& facts) {
    switch (Pick(4)) {
      case 0: {
        auto [lt, lv] = NumberOperand(facts);
        auto [rt, rv] = NumberOperand(facts);
        static const char* kOps[] = {"==", "!=", "<", "<=", ">", ">="};
        const int op = static_cast<int>(Pick(6));
        Tri compared = kNull;
        if (lv && rv) {
          const int64_t l = *lv;
          const int64_t r = *rv;
          const bool results[] = {l == r, l == r, l < r, l <= r, l > r, l >= r};
          compared = Of(results[op]);
        }
        const std::string text = "(" + lt + " " + kOps[op] + " " + rt + ")";
        return {text, op == 1 ? Not(Coalesce(compared)) : Coalesce(compared)};
      }
      case 1: {
        // One name under three parents: more than a run keeps per name.
        static const char* kFields[] = {"process.name", "process.parent.name", "process.user.name"};
        const uint32_t field = Pick(3);
        const std::optional<std::string>& name =
            field == 0 ? facts.name : field == 1 ? facts.parentName : facts.userName;
        const std::string wanted = Coin() ? "a" : "b";
        const bool equal = Coin();
        const Tri compared = name ? Of(*name == wanted) : kNull;
        const std::string text = std::string("(") + kFields[field] + (equal ? " == " : " != ") +
                                 "\"" + wanted + "\")";
        return {text, equal ? Coalesce(compared) : Not(Coalesce(compared))};
      }
      case 2:
        // A bare field is not coalesced: absent, it stays null under not.
        return {"process.interactive", facts.interactive ? Of(*facts.interactive) : kNull};
      default: {
        const std::string wanted = Coin() ? "a" : "b";
        const bool equal = Coin();
        Tri found = kNull;
        if (facts.args) {
          found = kFalse;
          for (const std::string& arg : *facts.args) found = Or(found, Of(arg == wanted));
        }
        const std::string text =
            std::string("(process.args ") + (equal ? "==" : "!=") + " \"" + wanted + "\")";
        return {text, equal ? Coalesce(found) : Not(Coalesce(found))};
      }
    }
  }

  std::mt19937 random_;
};

EventRecord Record(const Facts& facts) {
  DataElementList process;
  if (facts.pid) process.AddUnsigned("pid", *facts.pid);
  if (facts.name) process.AddString("name", *facts.name);
  if (facts.interactive) process.AddBool("interactive", *facts.interactive);
  if (facts.args) {
    std::vector<DataElement> items;
    for (const std::string& arg : *facts.args) items.push_back(DataElement::FromString(arg));
    process.AddArray("args", items);
  }
  if (facts.parentPid || facts.parentName) {
    DataElementList parent;
    if (facts.parentPid) parent.AddUnsigned("pid", *facts.parentPid);
    if (facts.parentName) parent.AddString("name", *facts.parentName);
    process.AddList("parent", parent);
  }
  if (facts.userName) {
    DataElementList user;
    user.AddString("name", *facts.userName);
    process.AddList("user", user);
  }
  DataElementList root;
  root.AddList("process", process);
  EventRecord record;
  record.kindMask = Schema().eventTypes.at("process").mask;
  record.root = DataElement::FromList(std::move(root));
  return record;
}

// The compiled condition, or the failing step.
std::string CompileCondition(const std::string& text, bool thread, bool flag,
                             VM::Expression& program) {
  std::shared_ptr<Ast::Query> query;
  if (Parser::ParseQuery(text.c_str(), query) != StatusCode::Success) return "parse";
  if (query->Analyze(Schema()) != StatusCode::Success) return "analyze";
  uint64_t emitted = 0;
  if (static_cast<Ast::EventFilter&>(*query).condition->Compile(program, emitted, flag) !=
      StatusCode::Success)
    return "compile";
  if (thread) program.ThreadJumps();
  return "";
}

std::string Verdict(const VM::Expression& program, const EventRecord& event) {
  VM::StackValue value;
  if (StatusCode status = program.Evaluate(&event, value); status != StatusCode::Success)
    return "status " + std::to_string(status);
  return value.present && value.AsBool() ? "true" : "false";
}

// The verdict of the compiled condition: true, false, or the failing status.
std::string Verdict(const std::string& text, const EventRecord& event, bool thread, bool flag) {
  VM::Expression program;
  if (std::string failed = CompileCondition(text, thread, flag, program); !failed.empty())
    return failed;
  VM::StackValue value;
  if (StatusCode status = program.Evaluate(&event, value); status != StatusCode::Success)
    return "status " + std::to_string(status);
  return value.present && value.AsBool() ? "true" : "false";
}

// Programs with and without threading, in verdict and value context, against the reference.
TEST(Differential, RandomConditionsOnRandomEvents) {
  Generator generator(20261215);
  for (int i = 0; i < 400; ++i) {
    const Facts facts = generator.Event();
    const Condition condition = generator.Make(facts, 3);
    const std::string text = "process where " + condition.text;
    const EventRecord event = Record(facts);
    const std::string expected = condition.value == kTrue ? "true" : "false";
    EXPECT_EQ(Verdict(text, event, true, true), expected) << text;
    EXPECT_EQ(Verdict(text, event, false, true), expected) << text;
    EXPECT_EQ(Verdict(text, event, true, false), expected) << text;
  }
}

// One program over a row of events, each built where the one before was freed: what a run
// learnt about one event's tree must not answer for the next.
TEST(Differential, OneProgramOverManyEvents) {
  Generator generator(7351);
  for (int i = 0; i < 150; ++i) {
    std::vector<Facts> row;
    for (int k = 0; k < 6; ++k) row.push_back(generator.Event());
    // The draws do not depend on the facts, so each copy writes the same condition.
    std::vector<Condition> conditions;
    for (const Facts& facts : row) {
      Generator copy = generator;
      conditions.push_back(copy.Make(facts, 3));
    }
    generator.Make(row[0], 3);
    const std::string text = "process where " + conditions[0].text;
    VM::Expression program;
    ASSERT_EQ(CompileCondition(text, true, true, program), "") << text;
    for (size_t k = 0; k < row.size(); ++k) {
      ASSERT_EQ(conditions[k].text, conditions[0].text);
      const EventRecord event = Record(row[k]);
      EXPECT_EQ(Verdict(program, event), conditions[k].value == kTrue ? "true" : "false")
          << text << " on event " << k;
    }
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "EventRecord.h"
#include "VM_Executor.h"

namespace {

using namespace RulqLib;
using VM::Opcode;
using VM::StackValue;

struct Step {
  Opcode op;
  uint16_t operand = 0;
};

uint64_t Bits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

struct Outcome {
  StatusCode status;
  StackValue value;
};

Outcome RunSteps(const std::vector<Step>& steps, const std::vector<uint64_t>& numbers = {},
            const EventRecord* event = nullptr) {
  VM::Expression program;
  for (uint64_t n : numbers) program.numericConstants.push_back(n);
  for (const Step& step : steps) program.Emit(step.op, step.operand);
  program.stringConstants.emplace_back("a");
  program.stringConstants.emplace_back("n");
  program.NeedVariables(2);
  Outcome outcome{StatusCode::Success, {}};
  outcome.status = program.Evaluate(event, outcome.value);
  return outcome;
}

// Present true, present false, or null.
std::string Verdict(const Outcome& outcome) {
  if (outcome.status != StatusCode::Success) return "status " + std::to_string(outcome.status);
  if (!outcome.value.present) return "null";
  return outcome.value.AsBool() ? "true" : "false";
}

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Executor, ArithmeticEdges) {
  struct Case {
    const char* name;
    Opcode op;
    uint64_t left;
    uint64_t right;
    bool present;
    uint64_t result;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"7 / -2 truncates", Opcode::DivideSigned, 7, static_cast<uint64_t>(-2), true, static_cast<uint64_t>(-3)},
      {"-7 % 2 keeps the dividend's sign", Opcode::ModuloSigned, static_cast<uint64_t>(-7), 2, true, static_cast<uint64_t>(-1)},
      {"min / -1 wraps to min", Opcode::DivideSigned, static_cast<uint64_t>(kMin), static_cast<uint64_t>(-1), true, static_cast<uint64_t>(kMin)},
      {"min % -1 is 0", Opcode::ModuloSigned, static_cast<uint64_t>(kMin), static_cast<uint64_t>(-1), true, 0},
      {"unsigned / 0", Opcode::DivideUnsigned, 5, 0, false, 0},
      {"unsigned % 0", Opcode::ModuloUnsigned, 5, 0, false, 0},
      {"signed / 0", Opcode::DivideSigned, 5, 0, false, 0},
      {"signed % 0", Opcode::ModuloSigned, 5, 0, false, 0},
      {"double / 0.0", Opcode::DivideDouble, Bits(1.0), Bits(0.0), false, 0},
      {"double / -0.0", Opcode::DivideDouble, Bits(1.0), Bits(-0.0), false, 0},
      {"double % 0.0", Opcode::ModuloDouble, Bits(1.0), Bits(0.0), false, 0},
      {"fmod", Opcode::ModuloDouble, Bits(7.5), Bits(2.0), true, Bits(1.5)},
      {"unsigned wraps", Opcode::AddUnsigned, UINT64_MAX, 2, true, 1},
      {"signed subtraction wraps", Opcode::SubtractSigned, static_cast<uint64_t>(kMin), 1, true, static_cast<uint64_t>(INT64_MAX)},
      {"a NaN divisor divides", Opcode::DivideDouble, Bits(1.0), Bits(nan), true, Bits(nan)},
  };
  for (const Case& c : cases) {
    const Outcome outcome = RunSteps({{Opcode::PushUnsigned, 0}, {Opcode::PushUnsigned, 1}, {c.op}}, {c.left, c.right});
    ASSERT_EQ(outcome.status, StatusCode::Success) << c.name;
    EXPECT_EQ(outcome.value.present, c.present) << c.name;
    if (!c.present) continue;
    if (c.result == Bits(nan)) {
      EXPECT_TRUE(std::isnan(outcome.value.AsDouble())) << c.name;
    } else {
      EXPECT_EQ(outcome.value.payload, c.result) << c.name;
    }
  }
  const Outcome nullLeft = RunSteps({{Opcode::PushNull}, {Opcode::PushUnsigned, 0}, {Opcode::MultiplyUnsigned}}, {3});
  EXPECT_EQ(Verdict(nullLeft), "null");
  const Outcome negate = RunSteps({{Opcode::PushUnsigned, 0}, {Opcode::NegateSigned}}, {static_cast<uint64_t>(kMin)});
  EXPECT_EQ(negate.value.AsSigned(), kMin);
}

TEST(Executor, Comparisons) {
  struct Case {
    const char* name;
    Opcode op;
    uint16_t sides;
    uint64_t left;
    uint64_t right;
    const char* verdict;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"NaN == NaN", Opcode::EqualDouble, 0, Bits(nan), Bits(nan), "false"},
      {"NaN != NaN", Opcode::NotEqualDouble, 0, Bits(nan), Bits(nan), "true"},
      {"NaN < 1", Opcode::LessDouble, 0, Bits(nan), Bits(1.0), "false"},
      {"1 >= NaN", Opcode::GreaterEqualDouble, 0, Bits(1.0), Bits(nan), "false"},
      {"0.0 == -0.0", Opcode::EqualDouble, 0, Bits(0.0), Bits(-0.0), "true"},
      {"max unsigned == -1", Opcode::EqualSigned, VM::kLeftUnsigned, UINT64_MAX, static_cast<uint64_t>(-1), "false"},
      {"max unsigned > -1", Opcode::GreaterSigned, VM::kLeftUnsigned, UINT64_MAX, static_cast<uint64_t>(-1), "true"},
      {"-1 < 2^63 unsigned", Opcode::LessSigned, VM::kRightUnsigned, static_cast<uint64_t>(-1), uint64_t{1} << 63, "true"},
      {"2^63 unsigned <= 0", Opcode::LessEqualSigned, VM::kLeftUnsigned, uint64_t{1} << 63, 0, "false"},
      {"3 unsigned == 3", Opcode::EqualSigned, VM::kLeftUnsigned, 3, 3, "true"},
      {"-1 < 0 signed", Opcode::LessSigned, 0, static_cast<uint64_t>(-1), 0, "true"},
      {"unsigned ordering", Opcode::LessUnsigned, 0, static_cast<uint64_t>(-1), 0, "false"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = RunSteps({{Opcode::PushUnsigned, 0}, {Opcode::PushUnsigned, 1}, {c.op, c.sides}}, {c.left, c.right});
    EXPECT_EQ(Verdict(outcome), c.verdict) << c.name;
  }
  // Strings: bytes of the common length first, then the shorter first.
  struct Text {
    Opcode op;
    const char* verdict;
  };
  for (const Text& t : std::vector<Text>{{Opcode::LessString, "true"}, {Opcode::EqualString, "false"},
                                         {Opcode::GreaterString, "false"}}) {
    VM::Expression program;
    program.stringConstants.emplace_back("ab");
    program.stringConstants.emplace_back("abc");
    program.Emit(Opcode::PushString, 0);
    program.Emit(Opcode::PushString, 1);
    program.Emit(t.op);
    Outcome outcome{StatusCode::Success, {}};
    outcome.status = program.Evaluate(nullptr, outcome.value);
    EXPECT_EQ(Verdict(outcome), t.verdict) << VM::OpcodeName(static_cast<uint8_t>(t.op));
  }
}

TEST(Executor, ThreeValuedLogic) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* verdict;
  };
  const Step null{Opcode::PushNull};
  const Step yes{Opcode::PushBool, 1};
  const Step no{Opcode::PushBool, 0};
  const std::vector<Case> cases = {
      {"null and false", {null, no, {Opcode::And}}, "false"},
      {"null and true", {null, yes, {Opcode::And}}, "null"},
      {"null or true", {null, yes, {Opcode::Or}}, "true"},
      {"null or false", {null, no, {Opcode::Or}}, "null"},
      {"not null", {null, {Opcode::Not}}, "null"},
      {"is null of null", {null, {Opcode::IsNull}}, "true"},
      {"is not null of null", {null, {Opcode::IsNotNull}}, "false"},
      {"present of null", {null, {Opcode::TrueIfPresent}}, "null"},
      {"coalesce to true", {null, {Opcode::CoalesceBool, 1}}, "true"},
      {"push bool 2 is false", {{Opcode::PushBool, 2}}, "false"},
      // A verdict jump leaves a false left value as the result and skips the right side.
      {"false and-verdict skips", {no, {Opcode::JumpIfNotTrueElsePop, 1}, {Opcode::Halt}}, "false"},
      {"true and-verdict pops", {yes, {Opcode::JumpIfNotTrueElsePop, 1}, null}, "null"},
      {"false or-verdict pops", {no, {Opcode::JumpIfTrueElsePop, 1}, yes}, "true"},
      {"null value-and goes on", {null, {Opcode::JumpIfFalse, 2}, no, {Opcode::And}}, "false"},
      // A constant, its comparison and the verdict jump after it.
      {"equal then or-verdict jumps", {yes, yes, {Opcode::EqualBool}, {Opcode::JumpIfTrueElsePop, 1}, null}, "true"},
      {"unequal then or-verdict pops", {yes, no, {Opcode::EqualBool}, {Opcode::JumpIfTrueElsePop, 1}, null}, "null"},
      {"null compared then and-verdict jumps", {null, yes, {Opcode::EqualBool}, {Opcode::JumpIfNotTrueElsePop, 1}, yes}, "null"},
      {"null compared, defaulted, negated, then and-verdict pops",
       {null, yes, {Opcode::EqualBool}, {Opcode::CoalesceBool, 0}, {Opcode::Not}, {Opcode::JumpIfNotTrueElsePop, 1}, no},
       "false"},
      {"equal, negated, then and-verdict jumps",
       {yes, yes, {Opcode::EqualBool}, {Opcode::CoalesceBool, 0}, {Opcode::Not}, {Opcode::JumpIfNotTrueElsePop, 1}, yes},
       "false"},
      {"compared against a compared value", {yes, no, {Opcode::NotEqualBool}, yes, {Opcode::EqualBool}}, "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(Verdict(RunSteps(c.steps)), c.verdict) << c.name;
}

TEST(Executor, FaultsOfTheProgram) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    StatusCode status;
  };
  const std::vector<Case> cases = {
      {"empty program", {}, StatusCode::UnexpectedFailure},
      {"underflow", {{Opcode::PushNull}, {Opcode::AddUnsigned}}, StatusCode::UnexpectedFailure},
      {"leftover value", {{Opcode::PushNull}, {Opcode::PushNull}}, StatusCode::UnexpectedFailure},
      {"numeric index past the table", {{Opcode::PushUnsigned, 3}}, StatusCode::UnexpectedFailure},
      {"string index past the table", {{Opcode::PushString, 9}}, StatusCode::UnexpectedFailure},
      {"no live variable", {{Opcode::LoadVariable, 0}}, StatusCode::UnexpectedFailure},
      {"no live slot to convert", {{Opcode::VariableToBool}, {Opcode::PushNull}}, StatusCode::UnexpectedFailure},
      {"no sequence events", {{Opcode::PushSequenceEvent, 0}}, StatusCode::UnexpectedFailure},
      {"set index past the table", {{Opcode::PushNull}, {Opcode::InSetUnsigned, 0}}, StatusCode::UnexpectedFailure},
      {"opcode past the last", {{static_cast<Opcode>(200)}}, StatusCode::UnexpectedFailure},
      {"constant compared with nothing below", {{Opcode::PushBool, 1}, {Opcode::EqualBool}}, StatusCode::UnexpectedFailure},
      {"name index past the table within a path", {{Opcode::PushEvent}, {Opcode::GetField, 0}, {Opcode::GetFieldUnsigned, 9}}, StatusCode::UnexpectedFailure},
  };
  for (const Case& c : cases) EXPECT_EQ(RunSteps(c.steps).status, c.status) << c.name;
}

EventRecord ArrayEvent() {
  EventRecord event;
  DataElementList root;
  std::vector<DataElement> items;
  items.push_back(DataElement::FromUnsigned(1));
  items.push_back(DataElement::FromString("x"));
  items.push_back(DataElement::FromUnsigned(3));
  root.AddArray("a", items);
  std::vector<DataElement> none;
  root.AddArray("e", none);
  root.AddUnsigned("n", 5);
  event.root = DataElement::FromList(std::move(root));
  return event;
}

// The field, then a search whose body compares each item, read as unsigned, with the constant.
std::vector<Step> SearchFor(uint16_t field) {
  return {{Opcode::PushEvent},         {Opcode::GetField, field}, {Opcode::SearchArray, 5},
          {Opcode::VariableToUnsigned}, {Opcode::LoadVariable, 0}, {Opcode::PushUnsigned, 0},
          {Opcode::EqualUnsigned},      {Opcode::Halt}};
}

TEST(Executor, SearchArray) {
  const EventRecord event = ArrayEvent();
  EXPECT_EQ(Verdict(RunSteps(SearchFor(0), {3}, &event)), "true");
  EXPECT_EQ(Verdict(RunSteps(SearchFor(0), {7}, &event)), "null");  // "x" reads as null
  VM::Expression program;
  program.stringConstants.emplace_back("e");
  program.stringConstants.emplace_back("missing");
  program.stringConstants.emplace_back("n");
  program.numericConstants.push_back(1);
  for (uint16_t field : {0, 1, 2}) {
    program.instructions.clear();
    for (const Step& step : SearchFor(field)) program.Emit(step.op, step.operand);
    StackValue value;
    const StatusCode status = program.Evaluate(&event, value);
    if (field == 2) {
      EXPECT_EQ(status, StatusCode::UnexpectedFailure);  // a present value that is no array
      continue;
    }
    ASSERT_EQ(status, StatusCode::Success);
    if (field == 0) {
      EXPECT_TRUE(value.present && !value.AsBool());  // empty: false
    } else {
      EXPECT_FALSE(value.present);  // missing: null
    }
  }
  // A failing body fails the whole run.
  EXPECT_EQ(RunSteps({{Opcode::PushEvent}, {Opcode::GetField, 0}, {Opcode::SearchArray, 2},
                 {Opcode::AddUnsigned}, {Opcode::Halt}},
                {}, &event)
                .status,
            StatusCode::UnexpectedFailure);
}

TEST(Executor, FieldReadsByType) {
  const EventRecord event = ArrayEvent();
  struct Case {
    Opcode read;
    uint16_t field;
    bool present;
  };
  for (const Case& c : std::vector<Case>{{Opcode::GetFieldUnsigned, 1, true},
                                         {Opcode::GetFieldSigned, 1, false},
                                         {Opcode::GetFieldString, 1, false},
                                         {Opcode::GetFieldUnsigned, 0, false}}) {
    const Outcome outcome = RunSteps({{Opcode::PushEvent}, {c.read, c.field}, {Opcode::IsNotNull}}, {}, &event);
    EXPECT_EQ(Verdict(outcome), c.present ? "true" : "false") << VM::OpcodeName(static_cast<uint8_t>(c.read));
  }
  EXPECT_EQ(Verdict(RunSteps({{Opcode::PushEvent}, {Opcode::GetField, 0}, {Opcode::GetItemUnsigned, 2},
                         {Opcode::PushUnsigned, 0}, {Opcode::EqualUnsigned}},
                        {3}, &event)),
            "true");
  EXPECT_EQ(Verdict(RunSteps({{Opcode::PushEvent}, {Opcode::GetField, 0}, {Opcode::GetItem, 3}, {Opcode::IsNull}},
                        {}, &event)),
            "true");
  EXPECT_EQ(Verdict(RunSteps({{Opcode::PushEvent}, {Opcode::IsNull}})), "true");  // no event
}

// Built texts stay where values view them while later ones are kept.
TEST(Executor, KeptTextsOutliveLaterOnes) {
  VM::Expression program;
  program.stringConstants.emplace_back("AbC");
  program.stringConstants.emplace_back("abc");
  program.Emit(Opcode::PushBool, 1);
  for (int i = 0; i < 40; ++i) {
    program.Emit(Opcode::PushString, 0);
    program.Emit(Opcode::LowerAscii);
    program.Emit(Opcode::PushString, 0);
    program.Emit(Opcode::LowerAscii);
    program.Emit(Opcode::EqualString);
    program.Emit(Opcode::And);
  }
  program.Emit(Opcode::PushString, 0);
  program.Emit(Opcode::LowerAscii);
  program.Emit(Opcode::PushString, 1);
  program.Emit(Opcode::EqualString);
  program.Emit(Opcode::And);
  StackValue value;
  ASSERT_EQ(program.Evaluate(nullptr, value), StatusCode::Success);
  EXPECT_TRUE(value.present && value.AsBool());
}

}  // namespace

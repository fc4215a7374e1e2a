#include <gtest/gtest.h>

#include <memory>
#include <map>
#include <string>
#include <vector>

#include "Ast_Constant.h"
#include "Ast_Query.h"
#include "EventSchema.h"
#include "Parser.h"
#include "VM_Filter.h"
#include "support/Schema.h"

namespace {

using namespace RulqLib;
using VM::Opcode;

using RulqTest::Schema;

// The listing of a condition compiled from rule text, or the failing step and status.
std::string Listing(const std::string& text, bool flag = true) {
  std::shared_ptr<Ast::Query> query;
  if (Parser::ParseQuery(text.c_str(), query) != StatusCode::Success) return "parse failed";
  if (StatusCode status = query->Analyze(Schema()); status != StatusCode::Success)
    return "analyze " + std::to_string(status);
  auto& filter = static_cast<Ast::EventFilter&>(*query);
  VM::Expression program;
  uint64_t emitted = 0;
  if (StatusCode status = filter.condition->Compile(program, emitted, flag);
      status != StatusCode::Success)
    return "compile " + std::to_string(status);
  if (emitted != program.instructions.size()) return "emitted count differs";
  program.ThreadJumps();
  return VM::Disassemble(program);
}

constexpr const char* kPid =
    "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetFieldUnsigned 0 \"pid\"\n";

TEST(CompiledListing, Golden) {
  struct Case {
    const char* query;
    bool flag;
    std::string listing;
  };
  const std::vector<Case> cases = {
      {"process where process.pid == 1", true,
       std::string(kPid) + "3 PushUnsigned 0 =1\n4 EqualUnsigned 0\n"},
      {"process where process.args[0] == \"a\"", true,
       "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetField 0 \"args\"\n3 GetItemString 0\n"
       "4 PushString 2 \"a\"\n5 EqualString 0\n"},
      // In a verdict the left value stays when false or null; as a value both are combined.
      {"process where process.interactive and process.pid == 1", true,
       "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetFieldBool 0 \"interactive\"\n"
       "3 JumpIfNotTrueElsePop 5\n4 PushEvent 0\n5 GetField 1 \"process\"\n"
       "6 GetFieldUnsigned 2 \"pid\"\n7 PushUnsigned 0 =1\n8 EqualUnsigned 0\n"},
      {"process where process.interactive and process.pid == 1", false,
       "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetFieldBool 0 \"interactive\"\n"
       "3 JumpIfFalse 7\n4 PushEvent 0\n5 GetField 1 \"process\"\n6 GetFieldUnsigned 2 \"pid\"\n"
       "7 PushUnsigned 0 =1\n8 EqualUnsigned 0\n9 CoalesceBool 0\n10 And 0\n"},
      {"process where process.args == \"-c\"", true,
       "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetField 0 \"args\"\n3 SearchArray 5\n"
       "4 VariableToString 0\n5 LoadVariable 0\n6 PushString 2 \"-c\"\n7 EqualString 0\n"
       "8 Halt 0\n"},
      // Field names and literals share one interned table; numbers are never merged. A true
      // first term jumps over the second one's jump straight to the end.
      {"process where process.name == \"name\" or process.pid == 1 or process.pid == 1", true,
       "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetFieldString 0 \"name\"\n"
       "3 PushString 0 \"name\"\n4 EqualString 0\n5 JumpIfTrueElsePop 11\n" +
           std::string("6 PushEvent 0\n7 GetField 1 \"process\"\n8 GetFieldUnsigned 2 \"pid\"\n") +
           "9 PushUnsigned 0 =1\n10 EqualUnsigned 0\n11 JumpIfTrueElsePop 5\n12 PushEvent 0\n"
           "13 GetField 1 \"process\"\n14 GetFieldUnsigned 2 \"pid\"\n15 PushUnsigned 1 =1\n"
           "16 EqualUnsigned 0\n"},
      // A signed side against an unsigned one keeps the unsigned bits and says so.
      {"process where process.pid < -1", true,
       std::string(kPid) + "3 PushUnsigned 0 =1\n4 UnsignedToSigned 0\n5 NegateSigned 0\n"
                           "6 LessSigned 1\n"},
      {"process where process.pid + 1.5 > 2", true,
       std::string(kPid) + "3 UnsignedToDouble 0\n4 PushDouble 0 =1.500000\n5 AddDouble 0\n"
                           "6 PushUnsigned 1 =2\n7 UnsignedToDouble 0\n8 GreaterDouble 0\n"},
      {"process where process.pid in (3, 1, 3, 2)", true, std::string(kPid) + "3 InSetUnsigned 0\n"},
      // Negative members of an unsigned field: equalities that compare by value, not a set.
      {"process where process.pid in (-1, 2, 3)", true,
       std::string(kPid) + "3 PushUnsigned 0 =1\n4 UnsignedToSigned 0\n5 NegateSigned 0\n" +
           "6 EqualSigned 1\n7 JumpIfTrueElsePop 11\n8 PushEvent 0\n9 GetField 1 \"process\"\n" +
           "10 GetFieldUnsigned 0 \"pid\"\n11 PushUnsigned 1 =2\n12 EqualUnsigned 0\n" +
           "13 JumpIfTrueElsePop 5\n14 PushEvent 0\n15 GetField 1 \"process\"\n" +
           "16 GetFieldUnsigned 0 \"pid\"\n17 PushUnsigned 2 =3\n18 EqualUnsigned 0\n"},
      {"process where process.pid in (1, 2)", true,
       std::string(kPid) + "3 PushUnsigned 0 =1\n4 EqualUnsigned 0\n5 JumpIfTrueElsePop 5\n" +
           "6 PushEvent 0\n7 GetField 1 \"process\"\n8 GetFieldUnsigned 0 \"pid\"\n"
           "9 PushUnsigned 1 =2\n10 EqualUnsigned 0\n"},
      {"process where process.name == null", true,
       "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetFieldString 0 \"name\"\n3 IsNull 0\n"},
      {"process where process.args != null", true,
       "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetField 0 \"args\"\n3 IsNotEmpty 0\n"},
      {"process where process.name like \"*\"", true,
       "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetFieldString 0 \"name\"\n3 TrueIfPresent 0\n"},
      {"process where (null) < (null)", true, "0 PushNull 0\n"},
      {"process where process.pid == 1 - 7", true,
       std::string(kPid) + "3 PushUnsigned 0 =1\n4 UnsignedToSigned 0\n5 PushUnsigned 1 =7\n" +
           "6 UnsignedToSigned 0\n7 SubtractSigned 0\n8 EqualSigned 1\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Listing(c.query, c.flag), c.listing) << c.query;
}

TEST(CompiledListing, SetsAndPatternsFillTheirTables) {
  std::shared_ptr<Ast::Query> query;
  ASSERT_EQ(Parser::ParseQuery("process where process.pid in (3, 1, 3, 2) and process.name in "
                               "(\"b\", \"a\", \"b\", null) and process.name like (\"x\", \"y*\")",
                               query),
            StatusCode::Success);
  ASSERT_EQ(query->Analyze(Schema()), StatusCode::Success);
  VM::CompiledFilter filter(nullptr);
  ASSERT_EQ(static_cast<Ast::EventFilter&>(*query).CompileInto(nullptr, filter), StatusCode::Success);
  ASSERT_EQ(filter.program.unsignedSets.size(), 1u);
  EXPECT_EQ(std::vector<uint64_t>(filter.program.unsignedSets[0].begin(),
                                  filter.program.unsignedSets[0].end()),
            (std::vector<uint64_t>{1, 2, 3}));
  ASSERT_EQ(filter.program.stringSets.size(), 1u);
  ASSERT_EQ(filter.program.stringSets[0].size(), 2u);
  EXPECT_EQ(std::string(filter.program.stringSets[0][0]), "a");
  EXPECT_EQ(filter.program.regexes.size(), 1u);
  EXPECT_EQ(filter.eventKindMask, Schema().eventTypes.at("process").mask);
  EXPECT_EQ(filter.program.resultType, Types::PrimitiveTypeInfo::Boolean);
}

TEST(CompiledListing, TableAndOperandLimits) {
  VM::Expression program;
  uint16_t index = 0;
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(program.AddNumeric(1, index), StatusCode::Success);
  const SourceInfo at;
  uint64_t emitted = 0;
  EXPECT_EQ(std::make_shared<Ast::UnsignedInteger>(at, 5)->Compile(program, emitted, true),
            StatusCode::OutOfMemory);
  EXPECT_EQ(emitted, 0u);
  EXPECT_TRUE(program.instructions.empty());

  for (int i = 0; i < 65535; ++i)
    ASSERT_EQ(program.InternString(std::to_string(i), index), StatusCode::Success);
  EXPECT_EQ(program.InternString("7", index), StatusCode::Success);  // found before the limit
  EXPECT_EQ(index, 7);
  EXPECT_EQ(program.InternString("new", index), StatusCode::OutOfMemory);

  EXPECT_EQ(Listing("process where process.args[70000] == \"a\""), "compile -254");
}

TEST(CompiledListing, InterningGivesEachTextOneIndexWhateverTheOrder) {
  VM::Expression program;
  // Written straight into the table, as a program moved in from elsewhere may be.
  program.stringConstants.emplace_back("m", Mem::TrackedAllocator<char>(nullptr));
  const std::vector<std::string> texts = {"m", "b", "", "zz", std::string("a\0b", 3), "a", "b", "zz"};
  std::map<std::string, uint16_t> seen;
  for (const std::string& text : texts) {
    uint16_t index = 0;
    ASSERT_EQ(program.InternString(text, index), StatusCode::Success);
    const auto [at, fresh] = seen.emplace(text, index);
    EXPECT_EQ(at->second, index) << "another index for an equal text";
    ASSERT_LT(index, program.stringConstants.size());
    EXPECT_EQ(std::string(program.stringConstants[index]), text);
  }
  EXPECT_EQ(seen.at("m"), 0u);
  EXPECT_EQ(program.stringConstants.size(), seen.size());
}

// Each row: the program before and the jump operands after threading.
TEST(JumpThreading, Cases) {
  struct Case {
    const char* name;
    std::vector<VM::Instruction> code;
    std::vector<uint16_t> operands;
  };
  auto I = [](Opcode op, uint16_t operand = 0) {
    return VM::Instruction{static_cast<uint8_t>(op), operand};
  };
  const std::vector<Case> cases = {
      {"false onto false chains", {I(Opcode::JumpIfFalse, 0), I(Opcode::JumpIfFalse, 2), I(Opcode::PushNull), I(Opcode::PushNull), I(Opcode::PushNull)},
       {3, 2, 0, 0, 0}},
      {"false onto true skips it", {I(Opcode::JumpIfFalse, 0), I(Opcode::JumpIfTrue, 2), I(Opcode::PushNull), I(Opcode::PushNull)},
       {1, 2, 0, 0}},
      {"not-true onto true skips it", {I(Opcode::JumpIfNotTrueElsePop, 0), I(Opcode::JumpIfTrue, 1), I(Opcode::PushNull)},
       {1, 1, 0}},
      {"not-true onto true-else-pop stays", {I(Opcode::JumpIfNotTrueElsePop, 0), I(Opcode::JumpIfTrueElsePop, 1), I(Opcode::PushNull)},
       {0, 1, 0}},
      {"true-else-pop onto false skips it", {I(Opcode::JumpIfTrueElsePop, 0), I(Opcode::JumpIfFalse, 1), I(Opcode::PushNull)},
       {1, 1, 0}},
      {"a chain is followed from its end", {I(Opcode::JumpIfTrue, 0), I(Opcode::JumpIfTrue, 0), I(Opcode::JumpIfTrue, 1), I(Opcode::PushNull), I(Opcode::PushNull)},
       {3, 2, 1, 0, 0}},
      {"past the end is left alone", {I(Opcode::JumpIfFalse, 5), I(Opcode::PushNull)}, {5, 0}},
      {"too far for the operand is left alone", {I(Opcode::JumpIfFalse, 0), I(Opcode::JumpIfFalse, 65535), I(Opcode::PushNull)},
       {0, 65535, 0}},
  };
  for (const Case& c : cases) {
    VM::Expression program;
    for (const VM::Instruction& instruction : c.code) program.instructions.push_back(instruction);
    program.ThreadJumps();
    std::vector<uint16_t> operands;
    for (const VM::Instruction& instruction : program.instructions) operands.push_back(instruction.operand);
    EXPECT_EQ(operands, c.operands) << c.name;
  }
}

}  // namespace

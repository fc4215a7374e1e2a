#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MemoryTracker.h"
#include "StatusCode.h"
#include "IpUtils.h"
#include "Types.h"
#include "VM_Opcodes.h"

struct pcre2_real_code_8;

namespace RulqLib {
struct EventRecord;
}

namespace RulqLib::VM {

struct Instruction {
  uint8_t opcode = 0;
  uint16_t operand = 0;
};

// The process ids for which AncestryCheck answers true, kept up to date from the events seen.
class AncestryChecker {
 public:
  virtual StatusCode Observe(const EventRecord& event) = 0;
  virtual bool Answers(uint64_t pid) const = 0;
  virtual ~AncestryChecker() = default;
};

struct StackValue;

// One compiled program: its code and the tables that operands index. Every list is charged to
// the tracker it was built with.
class Expression {
 public:
  explicit Expression(Mem::Tracker* trackerIn = nullptr);
  Expression(Expression&& other) noexcept;
  Expression& operator=(Expression&& other) noexcept;
  Expression(const Expression&) = delete;
  Expression& operator=(const Expression&) = delete;
  ~Expression();

  void Emit(Opcode opcode, uint16_t operand = 0) {
    instructions.push_back({static_cast<uint8_t>(opcode), operand});
  }
  // The index of an equal text when the table has one; OutOfMemory when a new one does not fit.
  StatusCode InternString(std::string_view text, uint16_t& index);
  StatusCode AddNumeric(uint64_t bits, uint16_t& index);
  // The program owns the pattern from here on, also when the table is full.
  StatusCode AddRegex(pcre2_real_code_8* pattern, uint16_t& index);
  void NeedVariables(uint64_t count) {
    if (variableCount < count) variableCount = count;
  }

  // Sends a jump that lands on another jump of known outcome straight to where that one goes.
  void ThreadJumps();

  // Runs the program on an event; the value is handed out as it is.
  StatusCode Evaluate(const EventRecord* event, StackValue& out) const;

  Mem::Tracker* tracker = nullptr;
  Mem::TrackedVector<Instruction> instructions;
  uint64_t highestJumpTarget = 0;
  Mem::TrackedVector<Mem::TrackedString> stringConstants;
  // Indexes of stringConstants in text order, so that interning stays a binary search.
  Mem::TrackedVector<uint16_t> stringOrder;
  Mem::TrackedVector<uint64_t> numericConstants;
  Mem::TrackedVector<AncestryChecker*> ancestryCheckers;
  Mem::TrackedVector<Mem::TrackedVector<uint64_t>> unsignedSets;
  Mem::TrackedVector<Mem::TrackedVector<int64_t>> signedSets;
  Mem::TrackedVector<Mem::TrackedVector<double>> doubleSets;
  Mem::TrackedVector<Mem::TrackedVector<Mem::TrackedString>> stringSets;
  Mem::TrackedVector<pcre2_real_code_8*> regexes;
  uint64_t variableCount = 0;
  Types::PrimitiveTypeInfo resultType = Types::PrimitiveTypeInfo::Null;
  Mem::TrackedVector<Mem::TrackedVector<CidrNetwork>> networkLists;
  Mem::TrackedVector<Mem::TrackedString> keys;  // member names of document maps

 private:
  void Release();
};

// One line per instruction, "index Name operand", with the constant an operand names.
std::string Disassemble(const Expression& program);

}  // namespace RulqLib::VM

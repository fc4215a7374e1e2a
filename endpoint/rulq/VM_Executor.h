#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DataElement.h"
#include "EventRecord.h"
#include "VM_Expression.h"

namespace Value {
class Map;
}

namespace RulqLib::VM {

// One value of the machine: present false is null. Strings are views (length in payload,
// bytes at data); elements are references to the event's tree held in payload.
struct StackValue {
  bool present = false;
  uint64_t payload = 0;
  uint64_t data = 0;

  static StackValue Null() { return {}; }
  static StackValue Bool(bool value) { return {true, value ? 1u : 0u, 0}; }
  static StackValue Unsigned(uint64_t value) { return {true, value, 0}; }
  static StackValue Signed(int64_t value) { return {true, static_cast<uint64_t>(value), 0}; }
  static StackValue FromDouble(double value);
  static StackValue String(std::string_view text) {
    return {true, text.size(), reinterpret_cast<uint64_t>(text.data())};
  }
  static StackValue Element(const DataElement* element) {
    return {element != nullptr, reinterpret_cast<uint64_t>(element), 0};
  }

  bool AsBool() const { return (payload & 0xFF) != 0; }
  int64_t AsSigned() const { return static_cast<int64_t>(payload); }
  double AsDouble() const;
  std::string_view AsString() const {
    return {reinterpret_cast<const char*>(data), static_cast<size_t>(payload)};
  }
  const DataElement* AsElement() const { return reinterpret_cast<const DataElement*>(payload); }
};

// Runs one program over one event. The stack, the variable slots and the kept texts are
// scratch space of the thread, reused from run to run.
class Executor {
 public:
  Executor(const Expression& programIn, const EventRecord* eventIn,
           const std::vector<const EventRecord*>* sequenceEventsIn = nullptr);
  // A run over a document instead of an event.
  Executor(const Expression& programIn, const Value::Map* documentIn);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // From the first instruction; a correct program leaves exactly one value.
  StatusCode Execute(StackValue& out);

  struct Scratch;

 private:
  StatusCode Run(StackValue& out, uint64_t start);
  StatusCode ExecuteInstruction(const Instruction& instruction);
  const Instruction* WalkPath(StackValue& top);
  void FollowJump();
  StatusCode Pop(StackValue& out);
  void Push(const StackValue& value);
  size_t Depth() const;
  // Text, network and ancestry-name instructions.
  StatusCode ExecuteTextInstruction(const Instruction& instruction);
  StatusCode ExecuteDocumentInstruction(const Instruction& instruction);
  bool ProcessOfRun(uint64_t& pid, std::string& entity) const;
  void BindVariable(const StackValue& value);
  void UnbindVariable();
  std::string_view KeepString(std::string&& text);
  // An empty text that lives until the run ends.
  std::string& NewKeptString();
  // Scratch of the caseless instructions, valid within one instruction.
  std::string& FoldBuffer();
  std::vector<size_t>& FoldOffsets();

  Scratch& scratch_;
  size_t stackBase_;
  size_t variableBase_;
  size_t keptBase_;
  uint64_t run_;
  const Instruction* code_;  // the program's instructions, fixed for the run
  uint64_t codeSize_;
  uint64_t pc_ = 0;
  const Expression& program_;
  const EventRecord* event_;
  const std::vector<const EventRecord*>* sequenceEvents_;
  const Value::Map* document_ = nullptr;
};

}  // namespace RulqLib::VM

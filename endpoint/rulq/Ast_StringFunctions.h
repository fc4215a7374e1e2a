#pragma once

#include "Ast_Function.h"

namespace RulqLib::Ast {

class StringLength : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;

  bool countBytes = false;
};

class ToString : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
};

// Made only while other nodes compile: a constant child is folded at once.
class CaseFold : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;

  bool asciiOnly = false;
};

// Compiles operand in the place of the node: inside a fresh CaseFold when fold is set.
StatusCode CompileOperand(const ExpressionPtr& operand, bool fold, bool asciiOnly,
                          VM::Expression& program, uint64_t& emitted);

StatusCode InferStringComparison(BinaryStringComparison& node, Types::TypeInfo& out);
StatusCode CompileStringComparison(BinaryStringComparison& node, VM::Opcode opcode,
                                   VM::Expression& program, uint64_t& emitted);

template <VM::Opcode kOpcode>
class BinaryStringComparisonTempl : public BinaryStringComparison {
 public:
  using BinaryStringComparison::BinaryStringComparison;
  StatusCode InferType(Types::TypeInfo& out) override { return InferStringComparison(*this, out); }
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool) override {
    return CompileStringComparison(*this, kOpcode, program, emitted);
  }
  VM::Opcode GetOpcode() const { return kOpcode; }
};

using StartsWith = BinaryStringComparisonTempl<VM::Opcode::StartsWith>;
using EndsWith = BinaryStringComparisonTempl<VM::Opcode::EndsWith>;
using StringContains = BinaryStringComparisonTempl<VM::Opcode::Contains>;

class Concat : public VariadicFunction {
 public:
  using VariadicFunction::VariadicFunction;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
};

// Functions with optional trailing operands: an omitted one is an empty slot, left out of the
// operand list.
class OptionalOperandFunction : public Function {
 public:
  explicit OptionalOperandFunction(const SourceInfo& sourceIn, ExpressionList operandsIn)
      : Function(sourceIn), operands(std::move(operandsIn)) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override;
  ExpressionPtr& Operand(size_t i) { return operands[i]; }

  ExpressionList operands;
};

class IndexOf : public OptionalOperandFunction {
 public:
  IndexOf(const SourceInfo& sourceIn, ExpressionList operandsIn)
      : OptionalOperandFunction(sourceIn, std::move(operandsIn)) { operands.resize(3); }
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
  bool Equals(const Node& other) const override;

  bool caseSensitive = true;
};

class Substring : public OptionalOperandFunction {
 public:
  Substring(const SourceInfo& sourceIn, ExpressionList operandsIn)
      : OptionalOperandFunction(sourceIn, std::move(operandsIn)) { operands.resize(3); }
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
};

class Between : public OptionalOperandFunction {
 public:
  Between(const SourceInfo& sourceIn, ExpressionList operandsIn)
      : OptionalOperandFunction(sourceIn, std::move(operandsIn)) { operands.resize(4); }
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
  bool Equals(const Node& other) const override;

  bool caseSensitive = true;
};

class Hash : public OptionalOperandFunction {
 public:
  Hash(const SourceInfo& sourceIn, ExpressionList operandsIn)
      : OptionalOperandFunction(sourceIn, std::move(operandsIn)) { operands.resize(2); }
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
  bool Equals(const Node& other) const override;

  bool caseSensitive = true;
};

class ParseNumber : public OptionalOperandFunction {
 public:
  ParseNumber(const SourceInfo& sourceIn, ExpressionList operandsIn)
      : OptionalOperandFunction(sourceIn, std::move(operandsIn)) { operands.resize(2); }
  // Chooses the instruction from the base: 10 or none reads a double, 16 an unsigned.
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;

  VM::Opcode opcode = VM::Opcode::StringToDouble;
};

}  // namespace RulqLib::Ast

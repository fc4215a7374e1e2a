#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Ast_Node.h"
#include "Types.h"

#include "VM_Opcodes.h"

struct pcre2_real_code_8;

namespace RulqLib::Ast {

class Function : public Expression {
 public:
  using Expression::Expression;
};

// One operand, printed as "arg".
class UnaryFunction : public Function {
 public:
  UnaryFunction(const SourceInfo& sourceIn, ExpressionPtr childIn)
      : Function(sourceIn), child(std::move(childIn)) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {&child}; }
  void Print(TreePrinter& printer) const override;

  ExpressionPtr child;
};

// Two operands, printed as "left" and "right".
class BinaryFunction : public Function {
 public:
  BinaryFunction(const SourceInfo& sourceIn, ExpressionPtr leftIn, ExpressionPtr rightIn)
      : Function(sourceIn), left(std::move(leftIn)), right(std::move(rightIn)) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {&left, &right}; }
  void Print(TreePrinter& printer) const override;

  ExpressionPtr left;
  ExpressionPtr right;
};

// Two strings compared by one instruction; the "~" spellings fold case first.
class BinaryStringComparison : public BinaryFunction {
 public:
  using BinaryFunction::BinaryFunction;
  bool Equals(const Node& other) const override;

  bool caseSensitive = true;
};

// Any number of operands of equal standing.
class VariadicFunction : public Function {
 public:
  VariadicFunction(const SourceInfo& sourceIn, ExpressionList argumentsIn)
      : Function(sourceIn), arguments(std::move(argumentsIn)) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override;

  ExpressionList arguments;
};

// A tested operand and an ordered list of right operands; the pattern and set nodes add whether
// case matters, which the builder sets after construction.
class VariadicBinaryFunction : public Function {
 public:
  VariadicBinaryFunction(const SourceInfo& sourceIn, ExpressionPtr leftIn, ExpressionList rightsIn)
      : Function(sourceIn), left(std::move(leftIn)), rights(std::move(rightsIn)) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override;

  ExpressionPtr left;
  ExpressionList rights;
};

class CaseAwareMatch : public VariadicBinaryFunction {
 public:
  using VariadicBinaryFunction::VariadicBinaryFunction;
  // Two matches that differ only in case sensitivity do not match the same texts.
  bool Equals(const Node& other) const override;

  bool caseSensitive = true;
};

// The tested text string or null, every pattern a string.
class PatternMatch : public CaseAwareMatch {
 public:
  using CaseAwareMatch::CaseAwareMatch;
  StatusCode InferType(Types::TypeInfo& out) override;
};

// Opcodes of a typed binary instruction by primitive code (boolean, double, null, signed,
// unsigned, string); -1 where the class has none.
using OpcodeTable = int16_t[6];
StatusCode LookUpOpcode(const OpcodeTable& table, Types::PrimitiveTypeInfo type, uint8_t& opcode);


// Both operands compiled in one type, then one typed instruction.
class PromotableBinaryFunction : public BinaryFunction {
 public:
  using BinaryFunction::BinaryFunction;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
  virtual StatusCode OpcodeFor(Types::PrimitiveTypeInfo operandType, uint8_t& opcode) = 0;
  virtual StatusCode OperandType(Types::PrimitiveTypeInfo& out) = 0;
};

class ArithmeticBinaryFunction : public PromotableBinaryFunction {
 public:
  using PromotableBinaryFunction::PromotableBinaryFunction;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode OperandType(Types::PrimitiveTypeInfo& out) override;
};

class ComparisonFunction : public PromotableBinaryFunction {
 public:
  using PromotableBinaryFunction::PromotableBinaryFunction;
  // A signed comparison with one unsigned side keeps that side's bits and says so in the
  // operand, so the two compare by value.
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode OperandType(Types::PrimitiveTypeInfo& out) override;
  // Equality accepts booleans and null on either side; ordering does not.
  virtual bool IsEquality() const { return false; }
};

class EqualityComparison : public ComparisonFunction {
 public:
  using ComparisonFunction::ComparisonFunction;
  bool IsEquality() const override { return true; }
};

// Only the operands become predicates; the operator stays in place.
class BinaryBooleanFunction : public BinaryFunction {
 public:
  using BinaryFunction::BinaryFunction;
  StatusCode MakePredicate(ExpressionPtr& replacement) override;
  StatusCode InferType(Types::TypeInfo& out) override;

 protected:
  // Short-circuit code: the left value, a jump over the right one, and in value context the
  // three-valued combination.
  StatusCode CompileShortCircuit(VM::Expression& program, uint64_t& emitted, bool flag,
                                 bool isAnd);
};

class And : public BinaryBooleanFunction {
 public:
  using BinaryBooleanFunction::BinaryBooleanFunction;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
};

class Or : public BinaryBooleanFunction {
 public:
  using BinaryBooleanFunction::BinaryBooleanFunction;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
};

class Not : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  StatusCode MakePredicate(ExpressionPtr& replacement) override;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
};

class Negate : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
};

#define RULQ_AST_TYPED(name, base, b, d, n, s, u, str)                          \
  class name : public base {                                                    \
   public:                                                                      \
    using base::base;                                                           \
    StatusCode OpcodeFor(Types::PrimitiveTypeInfo operandType, uint8_t& opcode) override { \
      static constexpr OpcodeTable kTable = {b, d, n, s, u, str};               \
      return LookUpOpcode(kTable, operandType, opcode);                                \
    }                                                                           \
  };

class Subtract : public ArithmeticBinaryFunction {
 public:
  using ArithmeticBinaryFunction::ArithmeticBinaryFunction;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode OpcodeFor(Types::PrimitiveTypeInfo operandType, uint8_t& opcode) override {
    static constexpr OpcodeTable kTable = {-1, 106, -1, 105, -1, -1};
    return LookUpOpcode(kTable, operandType, opcode);
  }
};

RULQ_AST_TYPED(Add, ArithmeticBinaryFunction, -1, 104, -1, 103, 102, -1)
RULQ_AST_TYPED(Multiply, ArithmeticBinaryFunction, -1, 109, -1, 108, 107, -1)
RULQ_AST_TYPED(Divide, ArithmeticBinaryFunction, -1, 112, -1, 111, 110, -1)
RULQ_AST_TYPED(Modulo, ArithmeticBinaryFunction, -1, 115, -1, 114, 113, -1)
RULQ_AST_TYPED(Equal, EqualityComparison, 57, 60, -1, 59, 58, 61)
RULQ_AST_TYPED(LessThan, ComparisonFunction, -1, 51, -1, 50, 49, 52)
RULQ_AST_TYPED(LessThanOrEqual, ComparisonFunction, -1, 55, -1, 54, 53, 56)
RULQ_AST_TYPED(GreaterThan, ComparisonFunction, -1, 73, -1, 72, 71, 74)
RULQ_AST_TYPED(GreaterThanOrEqual, ComparisonFunction, -1, 69, -1, 68, 67, 70)

#undef RULQ_AST_TYPED

// Becomes not (==) wherever a verdict is needed.
class NotEqual : public EqualityComparison {
 public:
  using EqualityComparison::EqualityComparison;
  StatusCode MakePredicate(ExpressionPtr& replacement) override;
  StatusCode OpcodeFor(Types::PrimitiveTypeInfo operandType, uint8_t& opcode) override {
    static constexpr OpcodeTable kTable = {62, 65, -1, 64, 63, 66};
    return LookUpOpcode(kTable, operandType, opcode);
  }
};

// A null verdict becomes nullValue (false wherever one is built).
class CoalesceBool : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  StatusCode MakePredicate(ExpressionPtr&) override { return StatusCode::Success; }
  StatusCode ExtractArrays(std::vector<ArrayBinding>&, ExpressionPtr&) override {
    return StatusCode::Success;
  }
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;

  bool nullValue = false;
};

// x in (...): the left operand and every member share one type up to numeric promotion.
class InSet : public CaseAwareMatch {
 public:
  using CaseAwareMatch::CaseAwareMatch;
  // The common type of the left operand and all members; "in~" wants strings.
  StatusCode ElementType(Types::PrimitiveTypeInfo& out);
  StatusCode InferType(Types::TypeInfo& out) override;
  // More than two constant members of a number or string type: one lookup in a sorted set;
  // otherwise an or of equalities.
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
};

// Patterns without wildcards become a set test, the others one engine pattern.
class Like : public PatternMatch {
 public:
  using PatternMatch::PatternMatch;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
  // The equivalent condition built for each compilation; the node itself stays as it is.
  StatusCode Lower(ExpressionPtr& out) const;
};

// Patterns in the regular-expression engine's own syntax, made by the other match nodes.
class PCRERegexMatch : public CaseAwareMatch {
 public:
  using CaseAwareMatch::CaseAwareMatch;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
  // Each pattern compiled alone first, so a faulty one is refused by itself, then all joined
  // with '|' into the one expression the match runs.
  StatusCode CompilePatterns(pcre2_real_code_8*& compiled) const;
};

// Lucene-style patterns of "regex" and "regex~".
class LuceneRegexMatch : public PatternMatch {
 public:
  using PatternMatch::PatternMatch;
  // The equivalent engine match over the same tested value, one translated string constant
  // per pattern at that pattern's position; a pattern that does not convert gives
  // ErrorWithRulqRegex after one debug line at its position.
  StatusCode ToPcreMatch(std::shared_ptr<PCRERegexMatch>& out) const;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
};



// The child's code, then first for a non-array child, second for an array.
StatusCode CompileNullTest(Expression& child, VM::Opcode first, VM::Opcode second,
                           VM::Expression& program, uint64_t& emitted);

// The null tests; the two codes name the machine's instruction for each operand kind.
template <VM::Opcode kFirst, VM::Opcode kSecond>
class NullToBoolean : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  StatusCode MakePredicate(ExpressionPtr&) override { return StatusCode::Success; }
  StatusCode ExtractArrays(std::vector<ArrayBinding>&, ExpressionPtr&) override {
    return StatusCode::Success;
  }
  StatusCode InferType(Types::TypeInfo& out) override {
    Types::TypeInfo operandType;
    if (StatusCode status = child->GetType(operandType); status != StatusCode::Success)
      return status;
    out = Types::TypeInfo::MakePrimitive(Types::PrimitiveTypeInfo::Boolean);
    return StatusCode::Success;
  }
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool) override {
    return CompileNullTest(*child, kFirst, kSecond, program, emitted);
  }
};

using PresenceTest = NullToBoolean<VM::Opcode::TrueIfPresent, VM::Opcode::TrueIfPresent>;
using NullTest = NullToBoolean<VM::Opcode::IsNull, VM::Opcode::IsNullOrEmpty>;
using NotNullTest = NullToBoolean<VM::Opcode::IsNotNull, VM::Opcode::IsNotEmpty>;

}  // namespace RulqLib::Ast

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Ast_Node.h"
#include "Types.h"

struct pcre2_real_code_8;

namespace RulqLib::VM {

// Instruction codes of the query machine; the syntax tree only names them.
enum class Opcode : uint8_t {};

}  // namespace RulqLib::VM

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

#define RULQ_AST_CLASS(name, base) \
  class name : public base {       \
   public:                         \
    using base::base;              \
  };

// Both operands compiled in one type, then one typed instruction.
class PromotableBinaryFunction : public BinaryFunction {
 public:
  using BinaryFunction::BinaryFunction;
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
};

class Not : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  StatusCode MakePredicate(ExpressionPtr& replacement) override;
  StatusCode InferType(Types::TypeInfo& out) override;
};

class Negate : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  StatusCode InferType(Types::TypeInfo& out) override;
};

class Subtract : public ArithmeticBinaryFunction {
 public:
  using ArithmeticBinaryFunction::ArithmeticBinaryFunction;
  StatusCode InferType(Types::TypeInfo& out) override;
};

RULQ_AST_CLASS(And, BinaryBooleanFunction)
RULQ_AST_CLASS(Or, BinaryBooleanFunction)
RULQ_AST_CLASS(Add, ArithmeticBinaryFunction)
RULQ_AST_CLASS(Multiply, ArithmeticBinaryFunction)
RULQ_AST_CLASS(Divide, ArithmeticBinaryFunction)
RULQ_AST_CLASS(Modulo, ArithmeticBinaryFunction)
RULQ_AST_CLASS(Equal, EqualityComparison)
RULQ_AST_CLASS(LessThan, ComparisonFunction)
RULQ_AST_CLASS(LessThanOrEqual, ComparisonFunction)
RULQ_AST_CLASS(GreaterThan, ComparisonFunction)
RULQ_AST_CLASS(GreaterThanOrEqual, ComparisonFunction)

// Becomes not (==) wherever a verdict is needed.
class NotEqual : public EqualityComparison {
 public:
  using EqualityComparison::EqualityComparison;
  StatusCode MakePredicate(ExpressionPtr& replacement) override;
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

  bool nullValue = false;
};

// x in (...): the left operand and every member share one type up to numeric promotion.
class InSet : public CaseAwareMatch {
 public:
  using CaseAwareMatch::CaseAwareMatch;
  // The common type of the left operand and all members; "in~" wants strings.
  StatusCode ElementType(Types::PrimitiveTypeInfo& out);
  StatusCode InferType(Types::TypeInfo& out) override;
};

RULQ_AST_CLASS(Like, PatternMatch)

// Patterns in the regular-expression engine's own syntax, made by the other match nodes.
class PCRERegexMatch : public CaseAwareMatch {
 public:
  using CaseAwareMatch::CaseAwareMatch;
  StatusCode InferType(Types::TypeInfo& out) override;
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
};

#undef RULQ_AST_CLASS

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
};

using NullTest = NullToBoolean<static_cast<VM::Opcode>(42), static_cast<VM::Opcode>(44)>;
using NotNullTest = NullToBoolean<static_cast<VM::Opcode>(43), static_cast<VM::Opcode>(45)>;

}  // namespace RulqLib::Ast

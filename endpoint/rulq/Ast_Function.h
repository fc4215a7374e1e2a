#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Ast_Node.h"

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
  UnaryFunction(const SourceInfo& sourceIn, ExpressionPtr operandIn)
      : Function(sourceIn), operand(std::move(operandIn)) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {&operand}; }
  void Print(TreePrinter& printer) const override;

  ExpressionPtr operand;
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

class VariadicFunction : public Function {
 public:
  using Function::Function;
};

// A tested operand and an ordered list of right operands; the pattern and set nodes add whether
// case matters, which the builder sets after construction.
class VariadicBinaryFunction : public VariadicFunction {
 public:
  VariadicBinaryFunction(const SourceInfo& sourceIn, ExpressionPtr leftIn, ExpressionList rightsIn)
      : VariadicFunction(sourceIn), left(std::move(leftIn)), rights(std::move(rightsIn)) {}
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

#define RULQ_AST_CLASS(name, base) \
  class name : public base {       \
   public:                         \
    using base::base;              \
  };

RULQ_AST_CLASS(Not, UnaryFunction)
RULQ_AST_CLASS(Negate, UnaryFunction)

RULQ_AST_CLASS(And, BinaryFunction)
RULQ_AST_CLASS(Or, BinaryFunction)
RULQ_AST_CLASS(Add, BinaryFunction)
RULQ_AST_CLASS(Subtract, BinaryFunction)
RULQ_AST_CLASS(Multiply, BinaryFunction)
RULQ_AST_CLASS(Divide, BinaryFunction)
RULQ_AST_CLASS(Modulo, BinaryFunction)
RULQ_AST_CLASS(Equal, BinaryFunction)
RULQ_AST_CLASS(NotEqual, BinaryFunction)
RULQ_AST_CLASS(LessThan, BinaryFunction)
RULQ_AST_CLASS(LessThanOrEqual, BinaryFunction)
RULQ_AST_CLASS(GreaterThan, BinaryFunction)
RULQ_AST_CLASS(GreaterThanOrEqual, BinaryFunction)

RULQ_AST_CLASS(InSet, CaseAwareMatch)
RULQ_AST_CLASS(Like, CaseAwareMatch)

// Patterns in the regular-expression engine's own syntax, made by the other match nodes.
class PCRERegexMatch : public CaseAwareMatch {
 public:
  using CaseAwareMatch::CaseAwareMatch;
  // Each pattern compiled alone first, so a faulty one is refused by itself, then all joined
  // with '|' into the one expression the match runs.
  StatusCode CompilePatterns(pcre2_real_code_8*& compiled) const;
};

// Lucene-style patterns of "regex" and "regex~".
class LuceneRegexMatch : public CaseAwareMatch {
 public:
  using CaseAwareMatch::CaseAwareMatch;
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
};

using NullTest = NullToBoolean<static_cast<VM::Opcode>(42), static_cast<VM::Opcode>(44)>;
using NotNullTest = NullToBoolean<static_cast<VM::Opcode>(43), static_cast<VM::Opcode>(45)>;

}  // namespace RulqLib::Ast

#pragma once

#include "Ast_Function.h"

namespace RulqLib::Ast {

// One key of a document path; the predicate runs once per value found there (each element of
// a list), with the value bound to the next variable slot.
class ChillerAttrWalk : public Expression {
 public:
  ChillerAttrWalk(const SourceInfo& sourceIn, std::string nameIn, ExpressionPtr objectIn,
                  ExpressionPtr predicateIn)
      : Expression(sourceIn),
        name(std::move(nameIn)),
        object(std::move(objectIn)),
        predicate(std::move(predicateIn)) {}
  // The object is not an operand: it is neither resolved, rewritten nor typed.
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override { return {&predicate}; }
  bool Equals(const Node& other) const override;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;

  std::string name;
  ExpressionPtr object;  // empty: the run's document
  ExpressionPtr predicate;
};

class ChillerToString : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
};

class ChillerToUint : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;
};

}  // namespace RulqLib::Ast

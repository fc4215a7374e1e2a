#pragma once

#include "Ast_Function.h"

namespace RulqLib::Ast {

// True when the predicate holds for some element, the variable bound to it.
class ArraySearch : public Function {
 public:
  ArraySearch(const SourceInfo& sourceIn, ExpressionPtr arrayIn, ExpressionPtr variableIn,
              ExpressionPtr predicateIn)
      : Function(sourceIn),
        array(std::move(arrayIn)),
        variable(std::move(variableIn)),
        predicate(std::move(predicateIn)) {}
  std::vector<std::shared_ptr<Expression>*> GetSubexpressions() override {
    return {&array, &variable, &predicate};
  }
  StatusCode ResolveNames(ResolveContext& context) override;
  // A search inside another predicate is not rewritten further.
  StatusCode ExtractArrays(std::vector<ArrayBinding>&, ExpressionPtr&) override {
    return StatusCode::Success;
  }
  StatusCode InferType(Types::TypeInfo& out) override;
  StatusCode Compile(VM::Expression& program, uint64_t& emitted, bool flag) override;

  ExpressionPtr array;
  ExpressionPtr variable;
  ExpressionPtr predicate;
};

}  // namespace RulqLib::Ast

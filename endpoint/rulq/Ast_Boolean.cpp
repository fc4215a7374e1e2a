#include "Ast_Function.h"
#include "Log.h"

namespace RulqLib::Ast {

using Types::PrimitiveTypeInfo;
using Types::TypeInfo;

namespace {

StatusCode MakeOperandsPredicates(Expression& node) {
  for (ExpressionPtr* slot : node.GetSubexpressions()) {
    ExpressionPtr replacement;
    if (StatusCode status = (*slot)->MakePredicate(replacement); status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return status;
    }
    if (replacement) *slot = std::move(replacement);
  }
  return StatusCode::Success;
}

StatusCode ExpectBooleanOperands(Expression& node, TypeInfo& out) {
  const TypeInfo boolean = TypeInfo::MakePrimitive(PrimitiveTypeInfo::Boolean);
  for (ExpressionPtr* slot : node.GetSubexpressions()) {
    if (StatusCode status = (*slot)->ExpectType(boolean); status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return status;
    }
  }
  out = boolean;
  return StatusCode::Success;
}

}  // namespace

StatusCode BinaryBooleanFunction::MakePredicate(ExpressionPtr&) {
  return MakeOperandsPredicates(*this);
}

StatusCode BinaryBooleanFunction::InferType(TypeInfo& out) {
  return ExpectBooleanOperands(*this, out);
}

StatusCode Not::MakePredicate(ExpressionPtr&) { return MakeOperandsPredicates(*this); }

StatusCode Not::InferType(TypeInfo& out) { return ExpectBooleanOperands(*this, out); }

}  // namespace RulqLib::Ast

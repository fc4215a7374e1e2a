#include "Ast_Function.h"
#include "Log.h"

namespace RulqLib::Ast {

using Types::PrimitiveTypeInfo;
using Types::TypeInfo;

namespace {

// Double beats signed beats unsigned; null counts as neither.
PrimitiveTypeInfo NumericResult(PrimitiveTypeInfo a, PrimitiveTypeInfo b) {
  if (a == PrimitiveTypeInfo::Double || b == PrimitiveTypeInfo::Double)
    return PrimitiveTypeInfo::Double;
  if (a == PrimitiveTypeInfo::SignedInteger || b == PrimitiveTypeInfo::SignedInteger)
    return PrimitiveTypeInfo::SignedInteger;
  return PrimitiveTypeInfo::UnsignedInteger;
}

}  // namespace

StatusCode ArithmeticBinaryFunction::InferType(TypeInfo& out) {
  TypeInfo leftType;
  TypeInfo rightType;
  if (StatusCode status = left->ExpectNumber(leftType); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  if (StatusCode status = right->ExpectNumber(rightType); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  out = TypeInfo::MakePrimitive(NumericResult(leftType.primitive, rightType.primitive));
  return StatusCode::Success;
}

StatusCode Subtract::InferType(TypeInfo& out) {
  if (StatusCode status = ArithmeticBinaryFunction::InferType(out); status != StatusCode::Success)
    return status;
  if (out.primitive == PrimitiveTypeInfo::UnsignedInteger)
    out.primitive = PrimitiveTypeInfo::SignedInteger;
  return StatusCode::Success;
}

StatusCode ArithmeticBinaryFunction::OperandType(PrimitiveTypeInfo& out) {
  TypeInfo result;
  if (StatusCode status = GetType(result); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  return TypeInfo::GetPrimitive(result, out);
}

StatusCode Negate::InferType(TypeInfo& out) {
  TypeInfo operandType;
  if (StatusCode status = child->ExpectNumber(operandType); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  out = TypeInfo::MakePrimitive(operandType.primitive == PrimitiveTypeInfo::Double
                                    ? PrimitiveTypeInfo::Double
                                    : PrimitiveTypeInfo::SignedInteger);
  return StatusCode::Success;
}

}  // namespace RulqLib::Ast

#include "Ast_Function.h"
#include "Log.h"

namespace RulqLib::Ast {

using Types::PrimitiveTypeInfo;
using Types::TypeInfo;

namespace {

bool IsNumber(PrimitiveTypeInfo code) {
  return code == PrimitiveTypeInfo::Double || code == PrimitiveTypeInfo::SignedInteger ||
         code == PrimitiveTypeInfo::UnsignedInteger;
}

bool Comparable(PrimitiveTypeInfo a, PrimitiveTypeInfo b, bool equality) {
  const bool aNull = a == PrimitiveTypeInfo::Null;
  const bool bNull = b == PrimitiveTypeInfo::Null;
  if (a == PrimitiveTypeInfo::Boolean || b == PrimitiveTypeInfo::Boolean)
    return equality && (a == b || aNull || bNull);
  if (aNull || bNull) return true;
  if (IsNumber(a) && IsNumber(b)) return true;
  return a == b;
}

}  // namespace

StatusCode ComparisonFunction::InferType(TypeInfo& out) {
  TypeInfo leftType;
  TypeInfo rightType;
  if (StatusCode status = left->GetType(leftType); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  if (StatusCode status = right->GetType(rightType); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  if (leftType.kind != TypeInfo::Primitive || rightType.kind != TypeInfo::Primitive ||
      !Comparable(leftType.primitive, rightType.primitive, IsEquality())) {
    const StatusCode status = Refuse(source, [&] {
      return "Invalid comparison between " + TypeInfo::ToString(leftType) + " and " +
             TypeInfo::ToString(rightType);
    });
    NV_TRACE_CLEANUP(status);
    return status;
  }
  out = TypeInfo::MakePrimitive(PrimitiveTypeInfo::Boolean);
  return StatusCode::Success;
}

StatusCode ComparisonFunction::OperandType(PrimitiveTypeInfo& out) {
  TypeInfo leftType;
  TypeInfo rightType;
  if (StatusCode status = left->GetType(leftType); status != StatusCode::Success) return status;
  if (StatusCode status = right->GetType(rightType); status != StatusCode::Success) return status;
  if (leftType.kind != TypeInfo::Primitive || rightType.kind != TypeInfo::Primitive) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  return TypeInfo::Unify(leftType, rightType, out);
}

StatusCode NotEqual::MakePredicate(ExpressionPtr& replacement) {
  auto equal = std::make_shared<Equal>(source, left, right);
  ExpressionPtr rewritten;
  if (StatusCode status = equal->MakePredicate(rewritten); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  replacement = std::make_shared<Not>(source, rewritten ? std::move(rewritten) : equal);
  return StatusCode::Success;
}

StatusCode CoalesceBool::InferType(TypeInfo& out) {
  if (StatusCode status = child->ExpectType(TypeInfo::MakePrimitive(PrimitiveTypeInfo::Boolean));
      status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  out = TypeInfo::MakePrimitive(PrimitiveTypeInfo::Boolean);
  return StatusCode::Success;
}

StatusCode InSet::ElementType(PrimitiveTypeInfo& out) {
  TypeInfo accumulated;
  if (caseSensitive) {
    if (StatusCode status = left->ExpectPrimitive(accumulated, true); status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return status;
    }
  } else {
    const TypeInfo string = TypeInfo::MakePrimitive(PrimitiveTypeInfo::String);
    if (StatusCode status = left->ExpectType(accumulated, string, true);
        status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return status;
    }
    accumulated = string;
  }
  for (const ExpressionPtr& member : rights) {
    TypeInfo memberType;
    if (StatusCode status = member->GetType(memberType); status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return status;
    }
    PrimitiveTypeInfo unified;
    if (memberType.kind != TypeInfo::Primitive ||
        TypeInfo::Unify(accumulated, memberType, unified) != StatusCode::Success) {
      const StatusCode status = Refuse(member->source, [&] {
        return "Invalid comparison between " + TypeInfo::ToString(accumulated) + " and " +
               TypeInfo::ToString(memberType);
      });
      NV_TRACE_CLEANUP(status);
      return status;
    }
    accumulated = TypeInfo::MakePrimitive(unified);
  }
  out = accumulated.primitive;
  return StatusCode::Success;
}

StatusCode InSet::InferType(TypeInfo& out) {
  PrimitiveTypeInfo element;
  if (StatusCode status = ElementType(element); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  out = TypeInfo::MakePrimitive(PrimitiveTypeInfo::Boolean);
  return StatusCode::Success;
}

}  // namespace RulqLib::Ast

#include "Ast_ArrayFunctions.h"

#include "Ast_Path.h"
#include "Log.h"

namespace RulqLib::Ast {

using Types::PrimitiveTypeInfo;
using Types::TypeInfo;

StatusCode ArraySearch::ResolveNames(ResolveContext& context) {
  if (StatusCode status = array->ResolveNames(context); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  TypeInfo arrayType;
  if (array->GetType(arrayType) != StatusCode::Success) {
    NV_TRACE_CLEANUP(StatusCode::SemanticErrorInRulqSource);
    return StatusCode::SemanticErrorInRulqSource;
  }
  if (arrayType.kind != TypeInfo::Array)
    return Refuse(array->source,
                  [&] { return "Expected an array not " + TypeInfo::ToString(arrayType); });
  TypeInfo element;
  if (StatusCode status = TypeInfo::GetElementType(arrayType, element);
      status != StatusCode::Success)
    return status;
  auto* loop = dynamic_cast<Variable*>(variable.get());
  if (loop == nullptr)
    return Refuse(variable->source, [] { return std::string("Expected a loop variable"); });
  ResolveContext inner{context.schema, context.eventTypeName, context.eventFields,
                       context.variables};
  const size_t bound = inner.variables.size();
  if (bound > 65534 || inner.variables.count(loop->name) != 0) {
    NV_TRACE_CLEANUP(StatusCode::SemanticErrorInRulqSource);
    return StatusCode::SemanticErrorInRulqSource;
  }
  inner.variables[loop->name] = {static_cast<uint16_t>(bound), element};
  loop->index = static_cast<uint16_t>(bound);
  loop->type = element;
  loop->typeKnown = true;
  const StatusCode status = predicate->ResolveNames(inner);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

StatusCode ArraySearch::InferType(TypeInfo& out) {
  TypeInfo arrayType;
  if (StatusCode status = array->GetType(arrayType); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  if (arrayType.kind != TypeInfo::Array || !arrayType.elementType)
    return Refuse(array->source,
                  [&] { return "Expected an array, not " + TypeInfo::ToString(arrayType); });
  const TypeInfo boolean = TypeInfo::MakePrimitive(PrimitiveTypeInfo::Boolean);
  if (StatusCode status = predicate->ExpectType(boolean); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  out = boolean;
  return StatusCode::Success;
}

}  // namespace RulqLib::Ast

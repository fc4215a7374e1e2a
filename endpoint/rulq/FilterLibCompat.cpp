#include "FilterLibCompat.h"

#include "Ast_CompileSupport.h"
#include "Ast_Constant.h"

namespace RulqLib::FilterLibCompat {

using Types::PrimitiveTypeInfo;
using Types::TypeInfo;

std::vector<std::shared_ptr<Ast::Expression>*> IsDescendentOf::GetSubexpressions() {
  std::vector<std::shared_ptr<Ast::Expression>*> slots;
  for (Ast::ExpressionPtr& name : names) slots.push_back(&name);
  return slots;
}

StatusCode IsDescendentOf::InferType(TypeInfo& out) {
  for (const Ast::ExpressionPtr& name : names)
    if (StatusCode status = name->ExpectType(TypeInfo::MakePrimitive(PrimitiveTypeInfo::String));
        status != StatusCode::Success)
      return Ast::Traced(status);
  out = TypeInfo::MakePrimitive(PrimitiveTypeInfo::Boolean);
  return StatusCode::Success;
}

StatusCode IsDescendentOf::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  for (const Ast::ExpressionPtr& name : names)
    if (StatusCode status = name->Compile(program, emitted, false); status != StatusCode::Success)
      return Ast::Traced(status);
  auto count = std::make_shared<Ast::UnsignedInteger>(source, uint64_t{names.size()});
  if (StatusCode status = count->Compile(program, emitted, false); status != StatusCode::Success)
    return Ast::Traced(status);
  Ast::Emit(program, emitted, VM::Opcode::DescendantOfNames);
  return StatusCode::Success;
}

std::vector<std::string> SplitPath(std::string_view text) {
  std::vector<std::string> segments;
  size_t at = 0;
  while (at < text.size()) {
    const size_t dot = text.find('.', at);
    if (dot == std::string_view::npos) {
      segments.emplace_back(text.substr(at));
      break;
    }
    if (dot > at) segments.emplace_back(text.substr(at, dot - at));
    at = dot + 1;
  }
  return segments;
}

}  // namespace RulqLib::FilterLibCompat

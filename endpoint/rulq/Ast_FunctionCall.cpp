#include <cctype>

#include "Ast_CompileSupport.h"
#include "Ast_Path.h"
#include "FunctionRegistry.h"

namespace RulqLib::Ast {

void UnresolvedFunction::Print(TreePrinter& printer) const {
  if (resolved)
    resolved->Print(printer);
  else
    PrintDefault(printer);
}

StatusCode UnresolvedFunction::ResolveNames(ResolveContext& context) {
  std::string key = name;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto& registry = FunctionRegistry();
  const auto found = registry.find(key);
  if (found == registry.end())
    return Traced(Refuse(source, [&] { return "Unknown function " + name; }));
  if (StatusCode status = found->second(this, resolved); status != StatusCode::Success)
    return Traced(status);
  return Traced(resolved->ResolveNames(context));
}

StatusCode UnresolvedFunction::InferType(Types::TypeInfo& out) {
  if (!resolved) return Traced(StatusCode::InvalidState);
  return Traced(resolved->GetType(out));
}

StatusCode UnresolvedFunction::Compile(VM::Expression& program, uint64_t& emitted, bool flag) {
  if (!resolved) return Traced(StatusCode::UnexpectedFailure);
  return resolved->Compile(program, emitted, flag);
}

}  // namespace RulqLib::Ast

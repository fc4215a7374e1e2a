#include "Ast_IpFunctions.h"

#include "Ast_CompileSupport.h"
#include "Ast_Constant.h"

namespace RulqLib::Ast {

using Types::PrimitiveTypeInfo;
using Types::TypeInfo;
using VM::Opcode;

StatusCode CidrMatch::InferType(TypeInfo& out) {
  if (StatusCode status = left->ExpectType(TypeInfo::MakePrimitive(PrimitiveTypeInfo::String));
      status != StatusCode::Success)
    return Traced(status);
  for (const ExpressionPtr& network : rights)
    if (dynamic_cast<const String*>(network.get()) == nullptr)
      return Traced(Refuse(network->source, [] { return std::string("Expected a literal string"); }));
  out = TypeInfo::MakePrimitive(PrimitiveTypeInfo::Boolean);
  return StatusCode::Success;
}

StatusCode CidrMatch::Compile(VM::Expression& program, uint64_t& emitted, bool flag) {
  std::vector<CidrNetwork> byFamily[2];
  for (const ExpressionPtr& network : rights) {
    const auto* constant = dynamic_cast<const String*>(network.get());
    if (constant == nullptr) return Traced(StatusCode::UnexpectedFailure);
    std::string text;
    if (StatusCode status = constant->GetString(text); status != StatusCode::Success)
      return Traced(status);
    int family = 0;
    CidrNetwork parsed;
    if (IpUtils::ParseCidr(text, family, parsed) != StatusCode::Success) {
      if (DebugEnabled())
        LogDebugText(FormatError(network->source, "Unable to compile IPv4/IPv6 CIDR"));
      return Traced(StatusCode::RulqCompilationFailed);
    }
    byFamily[family].push_back(parsed);
  }
  ExpressionPtr combined;
  for (int family : {IpUtils::IPv4, IpUtils::IPv6}) {
    if (byFamily[family].empty()) continue;
    auto test = std::make_shared<SemiCompiledCidrMatch>(source, left);
    test->networks = std::move(byFamily[family]);
    test->opcode = family == IpUtils::IPv4 ? Opcode::CidrMatchV4 : Opcode::CidrMatchV6;
    combined = combined ? std::make_shared<Or>(source, combined, test) : ExpressionPtr(test);
  }
  if (!combined) return Traced(StatusCode::UnexpectedFailure);
  return Traced(combined->Compile(program, emitted, flag));
}

StatusCode SemiCompiledCidrMatch::InferType(TypeInfo&) {
  return Traced(StatusCode::UnexpectedFailure);
}

StatusCode SemiCompiledCidrMatch::Compile(VM::Expression& program, uint64_t& emitted, bool) {
  if (StatusCode status = child->Compile(program, emitted, false); status != StatusCode::Success)
    return Traced(status);
  // Checked before anything is appended, so a refused program holds no dangling index.
  if (program.networkLists.size() > 65535) return Traced(StatusCode::RulqCompilationFailed);
  Mem::TrackedVector<CidrNetwork> copy(networks.begin(), networks.end(),
                                       Mem::TrackedAllocator<CidrNetwork>(program.tracker));
  program.networkLists.push_back(std::move(copy));
  Emit(program, emitted, opcode, static_cast<uint16_t>(program.networkLists.size() - 1));
  return StatusCode::Success;
}

}  // namespace RulqLib::Ast

#include "FunctionRegistry.h"

#include "Ast_ArrayFunctions.h"
#include "Ast_CompileSupport.h"
#include "Ast_IpFunctions.h"
#include "Ast_Path.h"
#include "Ast_StringFunctions.h"

namespace RulqLib {

using Ast::ExpressionList;
using Ast::ExpressionPtr;
using Ast::UnresolvedFunction;

namespace {

constexpr size_t kMany = SIZE_MAX;

StatusCode CheckCall(const UnresolvedFunction* call, size_t least, size_t most) {
  if (call == nullptr) return Ast::Traced(StatusCode::UnexpectedFailure);
  const size_t n = call->arguments.size();
  if (n < least || n > most) return Ast::Traced(StatusCode::SemanticErrorInRulqSource);
  return StatusCode::Success;
}

template <class Node>
StatusCode MakeBinary(const UnresolvedFunction* call, ExpressionPtr& out) {
  if (StatusCode status = CheckCall(call, 2, 2); status != StatusCode::Success) return status;
  out = std::make_shared<Node>(call->source, call->arguments[0], call->arguments[1]);
  return StatusCode::Success;
}

template <class Node, bool kCaseSensitive>
StatusCode MakeStringComparison(const UnresolvedFunction* call, ExpressionPtr& out) {
  if (StatusCode status = CheckCall(call, 2, 2); status != StatusCode::Success) return status;
  auto node = std::make_shared<Node>(call->source, call->arguments[0], call->arguments[1]);
  node->caseSensitive = kCaseSensitive;
  out = std::move(node);
  return StatusCode::Success;
}

template <class Node, size_t kLeast, size_t kMost, int kCase>
StatusCode MakeOptional(const UnresolvedFunction* call, ExpressionPtr& out) {
  if (StatusCode status = CheckCall(call, kLeast, kMost); status != StatusCode::Success)
    return status;
  auto node = std::make_shared<Node>(call->source, call->arguments);
  if constexpr (kCase >= 0) node->caseSensitive = kCase == 1;
  out = std::move(node);
  return StatusCode::Success;
}

template <bool kCountBytes>
StatusCode MakeLength(const UnresolvedFunction* call, ExpressionPtr& out) {
  if (StatusCode status = CheckCall(call, 1, 1); status != StatusCode::Success) return status;
  auto node = std::make_shared<Ast::StringLength>(call->source, call->arguments[0]);
  node->countBytes = kCountBytes;
  out = std::move(node);
  return StatusCode::Success;
}

StatusCode MakeToString(const UnresolvedFunction* call, ExpressionPtr& out) {
  if (StatusCode status = CheckCall(call, 1, 1); status != StatusCode::Success) return status;
  out = std::make_shared<Ast::ToString>(call->source, call->arguments[0]);
  return StatusCode::Success;
}

StatusCode MakeConcat(const UnresolvedFunction* call, ExpressionPtr& out) {
  if (StatusCode status = CheckCall(call, 1, kMany); status != StatusCode::Success) return status;
  out = std::make_shared<Ast::Concat>(call->source, call->arguments);
  return StatusCode::Success;
}

StatusCode MakeCidrMatch(const UnresolvedFunction* call, ExpressionPtr& out) {
  if (StatusCode status = CheckCall(call, 2, kMany); status != StatusCode::Success) return status;
  out = std::make_shared<Ast::CidrMatch>(
      call->source, call->arguments[0],
      ExpressionList(call->arguments.begin() + 1, call->arguments.end()));
  return StatusCode::Success;
}

StatusCode MakeArraySearch(const UnresolvedFunction* call, ExpressionPtr& out) {
  if (StatusCode status = CheckCall(call, 3, 3); status != StatusCode::Success) return status;
  out = std::make_shared<Ast::ArraySearch>(call->source, call->arguments[0], call->arguments[1],
                                           call->arguments[2]);
  return StatusCode::Success;
}

}  // namespace

const std::map<std::string, FunctionFactory>& FunctionRegistry() {
  static const std::map<std::string, FunctionFactory> registry = {
      {"add", MakeBinary<Ast::Add>},
      {"subtract", MakeBinary<Ast::Subtract>},
      {"multiply", MakeBinary<Ast::Multiply>},
      {"divide", MakeBinary<Ast::Divide>},
      {"modulo", MakeBinary<Ast::Modulo>},
      {"between", MakeOptional<Ast::Between, 3, 4, 1>},
      {"between~", MakeOptional<Ast::Between, 3, 4, 0>},
      {"cidrmatch", MakeCidrMatch},
      {"concat", MakeConcat},
      {"endswith", MakeStringComparison<Ast::EndsWith, true>},
      {"endswith~", MakeStringComparison<Ast::EndsWith, false>},
      {"indexof", MakeOptional<Ast::IndexOf, 2, 3, 1>},
      {"indexof~", MakeOptional<Ast::IndexOf, 2, 3, 0>},
      {"length", MakeLength<false>},
      {"_bytecount", MakeLength<true>},
      {"number", MakeOptional<Ast::ParseNumber, 1, 2, -1>},
      {"startswith", MakeStringComparison<Ast::StartsWith, true>},
      {"startswith~", MakeStringComparison<Ast::StartsWith, false>},
      {"string", MakeToString},
      {"stringcontains", MakeStringComparison<Ast::StringContains, true>},
      {"stringcontains~", MakeStringComparison<Ast::StringContains, false>},
      {"substring", MakeOptional<Ast::Substring, 2, 3, -1>},
      {"_arraysearch", MakeArraySearch},
      {"_hash", MakeOptional<Ast::Hash, 1, 2, 1>},
      {"_hash~", MakeOptional<Ast::Hash, 1, 2, 0>},
  };
  return registry;
}

}  // namespace RulqLib

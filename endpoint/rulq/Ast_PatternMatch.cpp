#include "Ast_Constant.h"
#include "Ast_Function.h"
#include "CompileRegex.h"
#include "LuceneRegex.h"
#include "TraceStatus.h"

namespace RulqLib::Ast {

using Types::PrimitiveTypeInfo;
using Types::TypeInfo;

namespace {

// Patterns are refused without a message of their own: the parser only lets string literals
// through, so a wrong one comes from a builder.
StatusCode ExpectStringPatterns(const ExpressionList& patterns) {
  for (const ExpressionPtr& pattern : patterns) {
    TypeInfo patternType;
    if (StatusCode status = pattern->GetType(patternType); status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return status;
    }
    if (!patternType.IsPrimitive(PrimitiveTypeInfo::String))
      NV_RETURN_TRACED(StatusCode::SemanticErrorInRulqSource);
  }
  return StatusCode::Success;
}

}  // namespace

StatusCode PatternMatch::InferType(TypeInfo& out) {
  TypeInfo tested;
  if (StatusCode status = left->GetType(tested); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  if (!tested.IsPrimitive(PrimitiveTypeInfo::Null) && !tested.IsPrimitive(PrimitiveTypeInfo::String))
    NV_RETURN_TRACED(StatusCode::SemanticErrorInRulqSource);
  if (StatusCode status = ExpectStringPatterns(rights); status != StatusCode::Success) return status;
  out = TypeInfo::MakePrimitive(PrimitiveTypeInfo::Boolean);
  return StatusCode::Success;
}

StatusCode PCRERegexMatch::InferType(TypeInfo& out) {
  if (StatusCode status = left->ExpectType(TypeInfo::MakePrimitive(PrimitiveTypeInfo::String));
      status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  if (StatusCode status = ExpectStringPatterns(rights); status != StatusCode::Success) return status;
  out = TypeInfo::MakePrimitive(PrimitiveTypeInfo::Boolean);
  return StatusCode::Success;
}

StatusCode PCRERegexMatch::CompilePatterns(pcre2_real_code_8*& compiled) const {
  std::string joined;
  for (size_t i = 0; i < rights.size(); ++i) {
    const auto* pattern = dynamic_cast<const String*>(rights[i].get());
    if (pattern == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    pcre2_real_code_8* alone = nullptr;
    if (StatusCode status = CompileRegex(pattern->value, !caseSensitive, alone); status != 0)
      return status;
    FreeRegex(alone);
    if (i > 0) joined += '|';
    joined += pattern->value;
  }
  return CompileRegex(joined, !caseSensitive, compiled);
}

StatusCode LuceneRegexMatch::ToPcreMatch(std::shared_ptr<PCRERegexMatch>& out) const {
  ExpressionList converted;
  for (const ExpressionPtr& right : rights) {
    const auto* pattern = dynamic_cast<const String*>(right.get());
    if (pattern == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    std::string translation;
    if (LuceneRegexUtils::ConvertToPcre(pattern->value, translation) != 0) {
      NV_LOG(LogDebug, "%s", Node::FormatError(pattern->source, "Invalid Lucene regex").c_str());
      NV_RETURN_TRACED(StatusCode::ErrorWithRulqRegex);
    }
    converted.push_back(std::make_shared<String>(pattern->source, std::move(translation)));
  }
  auto match = std::make_shared<PCRERegexMatch>(source, left, std::move(converted));
  match->caseSensitive = caseSensitive;
  out = std::move(match);
  return 0;
}

}  // namespace RulqLib::Ast

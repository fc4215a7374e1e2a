#include "Ast_Constant.h"
#include "Ast_Function.h"
#include "CompileRegex.h"
#include "LuceneRegex.h"
#include "TraceStatus.h"

namespace RulqLib::Ast {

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

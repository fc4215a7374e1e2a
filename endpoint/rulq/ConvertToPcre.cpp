#include <exception>
#include <vector>

#include "CustomListener.h"
#include "LuceneRegex.h"
#include "LuceneRegexLexer.h"
#include "LuceneRegexVisitor.h"
#include "ParseTreeDepth.h"
#include "TraceStatus.h"
#include "Unicode.h"

namespace LuceneRegexUtils {

namespace {

// Groups, classes and complements open a level; quoted runs and escapes hold none.
bool NestingWithinLimit(const std::string& pattern) {
  size_t depth = 0;
  size_t chain = 0;
  std::vector<size_t> frames;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
      chain = 0;
    } else if (c == '"') {
      const size_t close = pattern.find('"', i + 1);
      i = close == std::string::npos ? pattern.size() : close;
      chain = 0;
    } else if (c == '~') {
      ++chain;
    } else if (c == '(' || c == '[') {
      frames.push_back(depth);
      depth += chain + 1;
      chain = 0;
    } else if ((c == ')' || c == ']') && !frames.empty()) {
      depth = frames.back();
      frames.pop_back();
      chain = 0;
    } else {
      chain = 0;
    }
    if (depth + chain > kMaxPatternNesting) return false;
  }
  return true;
}

}  // namespace

StatusCode ConvertToPcre(const std::string& pattern, std::string& out) {
  try {
    if (unicode_utf8_valid_length(reinterpret_cast<const uint8_t*>(pattern.data()),
                                  pattern.size()) != pattern.size()) {
      NV_LOG(LogDebug, "Invalid UTF-8 in pattern");
      NV_RETURN_TRACED(StatusCode::ErrorWithRulqRegex);
    }
    if (!NestingWithinLimit(pattern)) {
      NV_LOG(LogDebug, "Pattern nests deeper than %zu levels", kMaxPatternNesting);
      NV_RETURN_TRACED(StatusCode::ErrorWithRulqRegex);
    }
    auto text = std::make_shared<const std::string>(pattern);
    RulqLib::Parser::CustomListener listener(text);
    antlr4::ANTLRInputStream input(*text);
    LuceneRegexLexer lexer(&input);
    lexer.removeErrorListeners();
    lexer.addErrorListener(&listener);
    antlr4::CommonTokenStream tokens(&lexer);
    LuceneRegexParser parser(&tokens);
    parser.removeErrorListeners();
    parser.addErrorListener(&listener);
    parser.getInterpreter<antlr4::atn::ParserATNSimulator>()->setPredictionMode(
        antlr4::atn::PredictionMode::LL);
    LuceneRegexParser::SingleRegExpContext* root = parser.singleRegExp();
    if (RulqLib::Parser::FindBeyondDepth(root, kMaxPatternTreeDepth) != nullptr) {
      NV_LOG(LogDebug, "Pattern nests deeper than %zu levels of syntax", kMaxPatternTreeDepth);
      NV_RETURN_TRACED(StatusCode::ErrorWithRulqRegex);
    }
    LuceneRegexVisitor visitor(text);
    visitor.output = "^(?:";
    if (StatusCode status = visitor.Visit(root->regExp()); status != 0) return status;
    visitor.output += ")$";
    out = std::move(visitor.output);
    return 0;
  } catch (const std::exception& error) {
    NV_LOG(LogDebug, "%s", error.what());
    NV_RETURN_TRACED(StatusCode::ErrorWithRulqRegex);
  } catch (...) {
    NV_LOG(LogDebug, "Unhandled exception");
    NV_RETURN_TRACED(StatusCode::ErrorWithRulqRegex);
  }
}

}  // namespace LuceneRegexUtils

#include "CustomListener.h"

#include <stdexcept>
#include <utility>

#include "Ast_Node.h"
#include "SourceInfo.h"

namespace RulqLib::Parser {

namespace {

[[noreturn]] void ThrowPrediction(const char* report, size_t startIndex, size_t stopIndex) {
  throw std::runtime_error(std::string(report) + ": start=" + std::to_string(startIndex) +
                           ", stop=" + std::to_string(stopIndex));
}

}  // namespace

CustomListener::CustomListener(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

CustomListener::~CustomListener() = default;

void CustomListener::syntaxError(antlr4::Recognizer* recognizer, antlr4::Token* offendingSymbol,
                                 size_t line, size_t charPositionInLine, const std::string& msg,
                                 std::exception_ptr) {
  SourceInfo where;
  if (offendingSymbol != nullptr) {
    where.startLine = where.stopLine = offendingSymbol->getLine() - 1;
    where.startColumn = offendingSymbol->getCharPositionInLine();
    where.startOffset = offendingSymbol->getStartIndex();
    where.stopOffset = offendingSymbol->getStopIndex();
    where.stopColumn = where.startColumn + where.stopOffset - where.startOffset;
  } else if (auto* lexer = dynamic_cast<antlr4::Lexer*>(recognizer)) {
    // A lexer error has no token yet: it is placed where the token being read began.
    where.startLine = where.stopLine = lexer->tokenStartLine - 1;
    where.startColumn = where.stopColumn = lexer->tokenStartCharPositionInLine;
    where.startOffset = where.stopOffset = lexer->tokenStartCharIndex;
  } else {
    throw std::runtime_error("Unknown error at line:" + std::to_string(line) +
                             ",column:" + std::to_string(charPositionInLine + 1) + "\n" + msg);
  }
  where.source = text_;
  throw std::runtime_error(Ast::Node::FormatError(where, msg));
}

void CustomListener::reportAmbiguity(antlr4::Parser*, const antlr4::dfa::DFA&, size_t startIndex,
                                     size_t stopIndex, bool, const antlrcpp::BitSet&,
                                     antlr4::atn::ATNConfigSet*) {
  ThrowPrediction("reportAmbiguity", startIndex, stopIndex);
}

void CustomListener::reportAttemptingFullContext(antlr4::Parser*, const antlr4::dfa::DFA&,
                                                 size_t startIndex, size_t stopIndex,
                                                 const antlrcpp::BitSet&,
                                                 antlr4::atn::ATNConfigSet*) {
  ThrowPrediction("reportAttemptingFullContext", startIndex, stopIndex);
}

void CustomListener::reportContextSensitivity(antlr4::Parser*, const antlr4::dfa::DFA&,
                                              size_t startIndex, size_t stopIndex, size_t,
                                              antlr4::atn::ATNConfigSet*) {
  ThrowPrediction("reportContextSensitivity", startIndex, stopIndex);
}

}  // namespace RulqLib::Parser

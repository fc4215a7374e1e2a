#pragma once

// Parser sources only: this header brings in the ANTLR runtime.

#include <memory>
#include <string>

#include "antlr4-runtime.h"

namespace RulqLib::Parser {

// The only error listener of every lexer and parser the query and pattern parsers build. Each
// report throws std::runtime_error, so the first syntax error, and every prediction that would
// need full context, ends the parse; nothing is kept in the listener.
class CustomListener : public antlr4::ANTLRErrorListener {
 public:
  explicit CustomListener(std::shared_ptr<const std::string> text);
  ~CustomListener() override;

  void syntaxError(antlr4::Recognizer* recognizer, antlr4::Token* offendingSymbol, size_t line,
                   size_t charPositionInLine, const std::string& msg,
                   std::exception_ptr e) override;
  void reportAmbiguity(antlr4::Parser* recognizer, const antlr4::dfa::DFA& dfa, size_t startIndex,
                       size_t stopIndex, bool exact, const antlrcpp::BitSet& ambigAlts,
                       antlr4::atn::ATNConfigSet* configs) override;
  void reportAttemptingFullContext(antlr4::Parser* recognizer, const antlr4::dfa::DFA& dfa,
                                   size_t startIndex, size_t stopIndex,
                                   const antlrcpp::BitSet& conflictingAlts,
                                   antlr4::atn::ATNConfigSet* configs) override;
  void reportContextSensitivity(antlr4::Parser* recognizer, const antlr4::dfa::DFA& dfa,
                                size_t startIndex, size_t stopIndex, size_t prediction,
                                antlr4::atn::ATNConfigSet* configs) override;

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace RulqLib::Parser

#pragma once

// Parser sources only: this header brings in the ANTLR runtime.

#include <string>

#include "BaseVisitor.h"
#include "LuceneRegexParser.h"

// Appends the regular-expression form of each visited pattern construct to its output.
class LuceneRegexVisitor : public RulqLib::BaseVisitor {
 public:
  using RulqLib::BaseVisitor::BaseVisitor;

  StatusCode Visit(antlr4::ParserRuleContext* context);
  StatusCode VisitRepeatExp(LuceneRegexParser::RepeatExpContext* context);

  std::string output;

 private:
  StatusCode Reject(antlr4::ParserRuleContext* context, antlr4::Token* op, const char* message);
  StatusCode AppendToken(antlr4::tree::TerminalNode* node, size_t cutFront, size_t cutBack);
};

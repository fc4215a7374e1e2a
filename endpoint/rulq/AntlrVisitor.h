#pragma once

// Parser sources only: this header brings in the ANTLR runtime.

#include <memory>
#include <string>
#include <vector>

#include "Ast_Node.h"
#include "Ast_Query.h"
#include "BaseVisitor.h"
#include "RulqParser.h"

namespace RulqLib {

// Builds the syntax tree below the statement level from a RulqParser parse tree. A refused
// construct records its message and position and gives FailedToParseRulqSource; a shape the
// grammar cannot produce gives UnexpectedFailure without a message.
class AntlrVisitor : public BaseVisitor {
 public:
  using BaseVisitor::BaseVisitor;

  StatusCode VisitExpression(antlr4::ParserRuleContext* context, Ast::ExpressionPtr& out);
  StatusCode VisitEventFilter(RulqParser::EventFilterContext* context,
                              std::shared_ptr<Ast::EventFilter>& out);
  StatusCode VisitSequenceTerm(RulqParser::SequenceTermContext* term,
                               RulqParser::SequenceContext* sequence, uint64_t index,
                               std::shared_ptr<Ast::SequenceTerm>& out);
  template <typename Context>
  StatusCode VisitExpressionList(const std::vector<Context*>& contexts, Ast::ExpressionList& out) {
    for (Context* context : contexts) {
      Ast::ExpressionPtr node;
      if (StatusCode status = VisitExpression(context, node); status != 0) return status;
      out.push_back(std::move(node));
    }
    return 0;
  }
  StatusCode VisitIdentifier(RulqParser::IdentifierContext* context, std::string& out);
  StatusCode VisitComparison(RulqParser::ComparisonContext* context, Ast::ExpressionPtr& out);
  StatusCode VisitInSet(RulqParser::InSetContext* context, Ast::ExpressionPtr& out);
  StatusCode VisitStringPredicate(RulqParser::StringPredicateContext* context,
                                  Ast::ExpressionPtr& out);
  StatusCode VisitArithmeticUnary(RulqParser::ArithmeticUnaryContext* context,
                                  Ast::ExpressionPtr& out);
  StatusCode VisitProcessCheck(RulqParser::ProcessCheckContext* context, Ast::ExpressionPtr& out);

  // Literals.
  StatusCode VisitString(RulqParser::StringLiteralContext* context, Ast::ExpressionPtr& out);
  StatusCode VisitNumber(RulqParser::IntegerLiteralContext* context, Ast::ExpressionPtr& out);
  StatusCode VisitDecimal(RulqParser::DecimalLiteralContext* context, Ast::ExpressionPtr& out);
  StatusCode VisitNull(RulqParser::NullLiteralContext* context, Ast::ExpressionPtr& out);
  StatusCode VisitBoolean(RulqParser::BooleanLiteralContext* context, Ast::ExpressionPtr& out);
  StatusCode VisitTimeSpan(RulqParser::TimeUnitContext* context,
                           std::shared_ptr<Ast::TimeSpan>& out);

  // Records a refused construct; a later error replaces an earlier one.
  StatusCode SetError(const SourceInfo& where, const std::string& message);
  // The same, returning FailedToParseRulqSource for the caller to pass on.
  StatusCode Refuse(const SourceInfo& where, const std::string& message);

  // Passes a node maker's status on, recording its refusal.
  StatusCode Made(StatusCode status, const SourceInfo& where, const std::string& message);

  bool HasError() const { return hasError_; }
  const SourceInfo& ErrorSource() const { return errorSource_; }
  const std::string& ErrorMessage() const { return errorMessage_; }

 private:
  // The position of context, its tested operand, then the list that follows it.
  template <typename Context>
  StatusCode VisitTested(antlr4::ParserRuleContext* context, antlr4::ParserRuleContext* tested,
                         const std::vector<Context*>& values, SourceInfo& where,
                         Ast::ExpressionPtr& left, Ast::ExpressionList& out) {
    if (StatusCode status = GetSourceInfo(context, where); status != 0) return status;
    if (StatusCode status = VisitExpression(tested, left); status != 0) return status;
    return VisitExpressionList(values, out);
  }
  // The position of context, then its two operands, left first.
  StatusCode VisitOperands(antlr4::ParserRuleContext* context,
                           antlr4::ParserRuleContext* leftContext,
                           antlr4::ParserRuleContext* rightContext, SourceInfo& where,
                           Ast::ExpressionPtr& left, Ast::ExpressionPtr& right);
  StatusCode VisitArithmeticBinary(RulqParser::ArithmeticBinaryContext* context,
                                   Ast::ExpressionPtr& out);
  // And and Or, or the arithmetic operator the token names.
  StatusCode VisitBinary(antlr4::ParserRuleContext* context, antlr4::Token* op,
                         antlr4::ParserRuleContext* leftContext,
                         antlr4::ParserRuleContext* rightContext, Ast::ExpressionPtr& out);
  StatusCode VisitLogicalBinary(RulqParser::LogicalBinaryContext* context, Ast::ExpressionPtr& out);

  bool hasError_ = false;
  SourceInfo errorSource_;
  std::string errorMessage_;
};

}  // namespace RulqLib

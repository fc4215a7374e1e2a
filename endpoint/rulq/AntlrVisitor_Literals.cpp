#include "AntlrVisitor.h"
#include "Ast_Constant.h"
#include "TraceStatus.h"
#include "TreeNodes.h"

namespace RulqLib {

StatusCode AntlrVisitor::VisitNull(RulqParser::NullLiteralContext* context,
                                   Ast::ExpressionPtr& out) {
  if (context->NULL_LITERAL() == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  if (StatusCode status = GetSourceInfo(context, where); status != 0) return status;
  out = std::make_shared<Ast::Null>(where);
  return 0;
}

StatusCode AntlrVisitor::VisitBoolean(RulqParser::BooleanLiteralContext* context,
                                      Ast::ExpressionPtr& out) {
  RulqParser::BooleanValueContext* value = context->booleanValue();
  if (value == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  if (StatusCode status = GetSourceInfo(context, where); status != 0) return status;
  out = std::make_shared<Ast::Boolean>(where, value->TRUE_LITERAL() != nullptr);
  return 0;
}

StatusCode AntlrVisitor::VisitDecimal(RulqParser::DecimalLiteralContext* context,
                                      Ast::ExpressionPtr& out) {
  antlr4::tree::TerminalNode* token = context->DECIMAL_VALUE();
  if (token == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  if (StatusCode status = GetSourceInfo(context, where); status != 0) return status;
  std::string message;
  return Made(TreeNodes::Decimal(where, token->getText(), out, message), where, message);
}

StatusCode AntlrVisitor::VisitNumber(RulqParser::IntegerLiteralContext* context,
                                     Ast::ExpressionPtr& out) {
  antlr4::tree::TerminalNode* token = context->INTEGER_VALUE();
  if (token == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  if (StatusCode status = GetSourceInfo(context, where); status != 0) return status;
  std::string message;
  return Made(TreeNodes::Integer(where, token->getText(), out, message), where, message);
}

StatusCode AntlrVisitor::VisitString(RulqParser::StringLiteralContext* context,
                                     Ast::ExpressionPtr& out) {
  RulqParser::StringContext* string = context->string();
  if (string == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  if (StatusCode status = GetSourceInfo(context, where); status != 0) return status;
  std::string message;
  return Made(TreeNodes::String(where, string->getText(), out, message), where, message);
}

StatusCode AntlrVisitor::VisitTimeSpan(RulqParser::TimeUnitContext* context,
                                       std::shared_ptr<Ast::TimeSpan>& out) {
  if (context == nullptr || context->number() == nullptr)
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  if (StatusCode status = GetSourceInfo(context, where); status != 0) return status;
  std::string message;
  std::string unit;
  if (context->unit != nullptr) unit = context->unit->getText();
  return Made(TreeNodes::TimeSpan(where, context->number()->getText(),
                                  context->unit != nullptr ? &unit : nullptr, out, message),
              where, message);
}

}  // namespace RulqLib

#include "AntlrVisitor.h"

#include <cstdint>
#include <iterator>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "Ast_Constant.h"
#include "Ast_Function.h"
#include "Ast_Path.h"
#include "TraceStatus.h"
#include "TreeNodes.h"

namespace RulqLib {

namespace {

template <typename T>
T* FirstChild(antlr4::ParserRuleContext* context) {
  return context->getRuleContext<T>(0);
}

enum class Kind {
  NullLiteral,
  DecimalLiteral,
  IntegerLiteral,
  BooleanLiteral,
  StringLiteral,
  LogicalBinary,
  LogicalNot,
  ParenthesizedExpression,
  ArithmeticUnary,
  ArithmeticBinary,
  Comparison,
  InSet,
  StringPredicate,
  Attribute,
  ArrayIndex,
  RootAttribute,
  Variable,
  FunctionExpression,
  ProcessCheck,
  Other,
};

// The dispatch table's classes by their exact type: one lookup instead of a chain of casts, which
// showed as a third of the parse time.
Kind KindOf(antlr4::ParserRuleContext* context) {
  using P = RulqParser;
  static const std::unordered_map<std::type_index, Kind> kKinds = {
      {typeid(P::NullLiteralContext), Kind::NullLiteral},
      {typeid(P::DecimalLiteralContext), Kind::DecimalLiteral},
      {typeid(P::IntegerLiteralContext), Kind::IntegerLiteral},
      {typeid(P::BooleanLiteralContext), Kind::BooleanLiteral},
      {typeid(P::StringLiteralContext), Kind::StringLiteral},
      {typeid(P::LogicalBinaryContext), Kind::LogicalBinary},
      {typeid(P::LogicalNotContext), Kind::LogicalNot},
      {typeid(P::ParenthesizedExpressionContext), Kind::ParenthesizedExpression},
      {typeid(P::ArithmeticUnaryContext), Kind::ArithmeticUnary},
      {typeid(P::ArithmeticBinaryContext), Kind::ArithmeticBinary},
      {typeid(P::ComparisonContext), Kind::Comparison},
      {typeid(P::InSetContext), Kind::InSet},
      {typeid(P::StringPredicateContext), Kind::StringPredicate},
      {typeid(P::AttributeContext), Kind::Attribute},
      {typeid(P::ArrayIndexContext), Kind::ArrayIndex},
      {typeid(P::RootAttributeContext), Kind::RootAttribute},
      {typeid(P::VariableContext), Kind::Variable},
      {typeid(P::FunctionExpressionContext), Kind::FunctionExpression},
      {typeid(P::ProcessCheckContext), Kind::ProcessCheck},
  };
  const std::type_info& type = typeid(*context);
  // Hashing a type_index hashes the class name; each thread remembers the answers by the
  // address of the type's descriptor, which holds still for the life of the process.
  struct Remembered {
    const std::type_info* type;
    Kind kind;
  };
  thread_local Remembered remembered[64] = {};
  const size_t slot = (reinterpret_cast<uintptr_t>(&type) >> 4) % std::size(remembered);
  if (remembered[slot].type == &type) return remembered[slot].kind;
  const auto found = kKinds.find(std::type_index(type));
  const Kind kind = found == kKinds.end() ? Kind::Other : found->second;
  remembered[slot] = {&type, kind};
  return kind;
}

}  // namespace

StatusCode AntlrVisitor::SetError(const SourceInfo& where, const std::string& message) {
  errorSource_ = where;
  errorMessage_ = message;
  hasError_ = true;
  return 0;
}

StatusCode AntlrVisitor::Refuse(const SourceInfo& where, const std::string& message) {
  SetError(where, message);
  NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
}

StatusCode AntlrVisitor::Made(StatusCode status, const SourceInfo& where,
                              const std::string& message) {
  if (status != 0 && !message.empty()) SetError(where, message);
  return status;
}

StatusCode AntlrVisitor::VisitExpression(antlr4::ParserRuleContext* context,
                                         Ast::ExpressionPtr& out) {
  using P = RulqParser;
  if (context == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  const Kind kind = KindOf(context);
  SourceInfo where;
  switch (kind) {
    case Kind::NullLiteral: {
      auto* c = static_cast<P::NullLiteralContext*>(context);
      return VisitNull(c, out);
    }
    case Kind::DecimalLiteral: {
      auto* c = static_cast<P::DecimalLiteralContext*>(context);
      return VisitDecimal(c, out);
    }
    case Kind::IntegerLiteral: {
      auto* c = static_cast<P::IntegerLiteralContext*>(context);
      return VisitNumber(c, out);
    }
    case Kind::BooleanLiteral: {
      auto* c = static_cast<P::BooleanLiteralContext*>(context);
      return VisitBoolean(c, out);
    }
    case Kind::StringLiteral: {
      auto* c = static_cast<P::StringLiteralContext*>(context);
      return VisitString(c, out);
    }
    case Kind::LogicalBinary: {
      auto* c = static_cast<P::LogicalBinaryContext*>(context);
      return VisitLogicalBinary(c, out);
    }
    case Kind::LogicalNot: {
      auto* c = static_cast<P::LogicalNotContext*>(context);
      if (StatusCode status = GetSourceInfo(c, where); status != 0) return status;
      Ast::ExpressionPtr operand;
      if (StatusCode status = VisitExpression(FirstChild<P::BooleanExpressionContext>(c), operand);
          status != 0)
        return status;
      out = std::make_shared<Ast::Not>(where, std::move(operand));
      return 0;
    }
    case Kind::ParenthesizedExpression: {
      auto* c = static_cast<P::ParenthesizedExpressionContext*>(context);
      if (StatusCode status = GetSourceInfo(c, where); status != 0) return status;
      Ast::ExpressionPtr inner;
      if (StatusCode status = VisitExpression(FirstChild<P::ExpressionContext>(c), inner);
          status != 0)
        return status;
      TreeNodes::Parenthesized(where, std::move(inner), out);
      return 0;
    }
    case Kind::ArithmeticUnary: {
      auto* c = static_cast<P::ArithmeticUnaryContext*>(context);
      return VisitArithmeticUnary(c, out);
    }
    case Kind::ArithmeticBinary: {
      auto* c = static_cast<P::ArithmeticBinaryContext*>(context);
      return VisitArithmeticBinary(c, out);
    }
    case Kind::Comparison: {
      auto* c = static_cast<P::ComparisonContext*>(context);
      return VisitComparison(c, out);
    }
    case Kind::InSet: {
      auto* c = static_cast<P::InSetContext*>(context);
      return VisitInSet(c, out);
    }
    case Kind::StringPredicate: {
      auto* c = static_cast<P::StringPredicateContext*>(context);
      return VisitStringPredicate(c, out);
    }
    case Kind::Attribute: {
      auto* c = static_cast<P::AttributeContext*>(context);
      if (StatusCode status = GetSourceInfo(c, where); status != 0) return status;
      Ast::ExpressionPtr base;
      std::string name;
      if (StatusCode status = VisitExpression(c->base, base); status != 0) return status;
      if (StatusCode status = VisitIdentifier(c->name, name); status != 0) return status;
      out = std::make_shared<Ast::Attribute>(where, std::move(base), std::move(name));
      return 0;
    }
    case Kind::ArrayIndex: {
      auto* c = static_cast<P::ArrayIndexContext*>(context);
      if (c->index == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
      if (StatusCode status = GetSourceInfo(c, where); status != 0) return status;
      Ast::ExpressionPtr base;
      if (StatusCode status = VisitExpression(c->base, base); status != 0) return status;
      std::string message;
      return Made(TreeNodes::ArrayIndex(where, std::move(base), c->index->getText(), out, message),
                  where, message);
    }
    case Kind::RootAttribute: {
      auto* c = static_cast<P::RootAttributeContext*>(context);
      if (StatusCode status = GetSourceInfo(c, where); status != 0) return status;
      std::string name;
      if (StatusCode status = VisitIdentifier(c->name, name); status != 0) return status;
      out = std::make_shared<Ast::TopLevelField>(where, std::move(name));
      return 0;
    }
    case Kind::Variable: {
      auto* c = static_cast<P::VariableContext*>(context);
      if (c->name == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
      if (StatusCode status = GetSourceInfo(c, where); status != 0) return status;
      out = std::make_shared<Ast::Variable>(where, c->name->getText().substr(1));
      return 0;
    }
    case Kind::FunctionExpression: {
      auto* c = static_cast<P::FunctionExpressionContext*>(context);
      if (c->name == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
      if (StatusCode status = GetSourceInfo(c, where); status != 0) return status;
      Ast::ExpressionList arguments;
      if (StatusCode status = VisitExpressionList(c->expression(), arguments); status != 0)
        return status;
      out = std::make_shared<Ast::UnresolvedFunction>(where, c->name->getText(),
                                                      std::move(arguments));
      return 0;
    }
    case Kind::ProcessCheck: {
      auto* c = static_cast<P::ProcessCheckContext*>(context);
      return VisitProcessCheck(c, out);
    }
    case Kind::Other:
      break;
  }
  if (context->children.size() == 1) {
    if (auto* child = dynamic_cast<antlr4::ParserRuleContext*>(context->children[0]))
      return VisitExpression(child, out);
  }
  NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
}

StatusCode AntlrVisitor::VisitOperands(antlr4::ParserRuleContext* context,
                                       antlr4::ParserRuleContext* leftContext,
                                       antlr4::ParserRuleContext* rightContext, SourceInfo& where,
                                       Ast::ExpressionPtr& left, Ast::ExpressionPtr& right) {
  if (StatusCode status = GetSourceInfo(context, where); status != 0) return status;
  if (StatusCode status = VisitExpression(leftContext, left); status != 0) return status;
  return VisitExpression(rightContext, right);
}

StatusCode AntlrVisitor::VisitLogicalBinary(RulqParser::LogicalBinaryContext* context,
                                            Ast::ExpressionPtr& out) {
  return VisitBinary(context, context->op, context->left, context->right, out);
}

StatusCode AntlrVisitor::VisitArithmeticUnary(RulqParser::ArithmeticUnaryContext* context,
                                              Ast::ExpressionPtr& out) {
  if (context->op == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  if (StatusCode status = GetSourceInfo(context, where); status != 0) return status;
  Ast::ExpressionPtr operand;
  if (StatusCode status = VisitExpression(
          context->getRuleContext<RulqParser::OperatorExpressionContext>(0), operand);
      status != 0)
    return status;
  TreeNodes::Unary(where, context->op->getType(), std::move(operand), out);
  return 0;
}

StatusCode AntlrVisitor::VisitArithmeticBinary(RulqParser::ArithmeticBinaryContext* context,
                                               Ast::ExpressionPtr& out) {
  return VisitBinary(context, context->op, context->left, context->right, out);
}

StatusCode AntlrVisitor::VisitBinary(antlr4::ParserRuleContext* context, antlr4::Token* op,
                                     antlr4::ParserRuleContext* leftContext,
                                     antlr4::ParserRuleContext* rightContext,
                                     Ast::ExpressionPtr& out) {
  if (op == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  Ast::ExpressionPtr left;
  Ast::ExpressionPtr right;
  if (StatusCode status = VisitOperands(context, leftContext, rightContext, where, left, right);
      status != 0)
    return status;
  std::string message;
  return Made(TreeNodes::Binary(where, op->getType(), std::move(left), std::move(right), out,
                                message),
              where, message);
}

StatusCode AntlrVisitor::VisitComparison(RulqParser::ComparisonContext* context,
                                         Ast::ExpressionPtr& out) {
  if (context == nullptr || context->op == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  Ast::ExpressionPtr left;
  Ast::ExpressionPtr right;
  if (StatusCode status = VisitOperands(context, context->left, context->right, where, left, right);
      status != 0)
    return status;
  antlr4::Token* op = context->op->getStart();
  if (op == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  std::string message;
  return Made(TreeNodes::Comparison(where, op->getType(), std::move(left), std::move(right), out,
                                    message),
              where, message);
}

StatusCode AntlrVisitor::VisitInSet(RulqParser::InSetContext* context, Ast::ExpressionPtr& out) {
  if (context == nullptr || context->op == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  Ast::ExpressionPtr left;
  Ast::ExpressionList values;
  if (StatusCode status = VisitTested(context, context->primaryExpression(), context->expression(),
                                      where, left, values);
      status != 0)
    return status;
  TreeNodes::InSet(where, context->op->getType(), context->NOT() != nullptr, std::move(left),
                   std::move(values), out);
  return 0;
}

StatusCode AntlrVisitor::VisitStringPredicate(RulqParser::StringPredicateContext* context,
                                              Ast::ExpressionPtr& out) {
  if (context == nullptr || context->op == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  Ast::ExpressionPtr left;
  Ast::ExpressionList patterns;
  if (StatusCode status = VisitTested(context, context->primaryExpression(), context->constant(),
                                      where, left, patterns);
      status != 0)
    return status;
  antlr4::Token* op = context->op->getStart();
  if (op == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  TreeNodes::StringPredicate(where, op->getType(), std::move(left), std::move(patterns), out);
  return 0;
}

StatusCode AntlrVisitor::VisitProcessCheck(RulqParser::ProcessCheckContext* context,
                                           Ast::ExpressionPtr& out) {
  if (context == nullptr || context->relationship == nullptr || context->subquery() == nullptr)
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  if (StatusCode status = GetSourceInfo(context, where); status != 0) return status;
  std::shared_ptr<Ast::EventFilter> filter;
  if (StatusCode status = VisitEventFilter(context->subquery()->eventFilter(), filter); status != 0)
    return status;
  std::string message;
  return Made(TreeNodes::ProcessCheck(where, context->relationship->getText(), std::move(filter),
                                      out, message),
              where, message);
}

StatusCode AntlrVisitor::VisitEventFilter(RulqParser::EventFilterContext* context,
                                          std::shared_ptr<Ast::EventFilter>& out) {
  if (context == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  if (StatusCode status = GetSourceInfo(context, where); status != 0) return status;
  std::string eventType;
  if (context->ANY() != nullptr)
    eventType = "any";
  else if (context->event != nullptr)
    eventType = context->event->getText();
  else
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  Ast::ExpressionPtr condition;
  if (StatusCode status = VisitExpression(context->expression(), condition); status != 0)
    return status;
  out = std::make_shared<Ast::EventFilter>(where, std::move(eventType), std::move(condition));
  return 0;
}

StatusCode AntlrVisitor::VisitSequenceTerm(RulqParser::SequenceTermContext* term,
                                           RulqParser::SequenceContext* sequence, uint64_t index,
                                           std::shared_ptr<Ast::SequenceTerm>& out) {
  if (term == nullptr || sequence == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  if (StatusCode status = GetSourceInfo(term, where); status != 0) return status;
  if (term->subquery() == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  std::shared_ptr<Ast::EventFilter> filter;
  if (StatusCode status = VisitEventFilter(term->subquery()->eventFilter(), filter); status != 0)
    return status;
  Ast::ExpressionList keys;
  for (RulqParser::JoinKeysContext* joinKeys : {sequence->joinKeys(), term->joinKeys()}) {
    if (joinKeys == nullptr) continue;
    if (StatusCode status = VisitExpressionList(joinKeys->expression(), keys); status != 0)
      return status;
  }
  out = std::make_shared<Ast::SequenceTerm>(where, std::move(filter), std::move(keys), index);
  return 0;
}

StatusCode AntlrVisitor::VisitIdentifier(RulqParser::IdentifierContext* context, std::string& out) {
  if (context == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  if (antlr4::tree::TerminalNode* quoted = context->QUOTED_IDENTIFIER()) {
    const std::string text = quoted->getText();
    if (text.size() < 2) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    out = text.substr(1, text.size() - 2);
    return 0;
  }
  if (antlr4::tree::TerminalNode* plain = context->IDENTIFIER()) {
    out = plain->getText();
    return 0;
  }
  NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
}

}  // namespace RulqLib

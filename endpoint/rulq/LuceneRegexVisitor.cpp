#include "LuceneRegexVisitor.h"

#include "AppendEscaped.h"
#include "Ast_Node.h"
#include "TraceStatus.h"

namespace {

using P = LuceneRegexParser;

antlr4::ParserRuleContext* OnlyRuleChild(antlr4::ParserRuleContext* context) {
  antlr4::ParserRuleContext* only = nullptr;
  for (antlr4::tree::ParseTree* child : context->children) {
    auto* rule = dynamic_cast<antlr4::ParserRuleContext*>(child);
    if (rule == nullptr) continue;
    if (only != nullptr) return nullptr;
    only = rule;
  }
  return only;
}

bool IsPassThrough(antlr4::ParserRuleContext* context) {
  return dynamic_cast<P::RepeatTest_Context*>(context) != nullptr ||
         dynamic_cast<P::ComplTest_Context*>(context) != nullptr ||
         dynamic_cast<P::CharClassTest_Context*>(context) != nullptr ||
         dynamic_cast<P::CharClass_Context*>(context) != nullptr ||
         dynamic_cast<P::SimpleExp_Context*>(context) != nullptr;
}

bool IsQuotedString(antlr4::ParserRuleContext* context) {
  while (context != nullptr && IsPassThrough(context)) context = OnlyRuleChild(context);
  return dynamic_cast<P::QuotedStrContext*>(context) != nullptr;
}

// The operands of a chain of one kind, left to right, without recursion.
template <typename Chain>
std::vector<antlr4::ParserRuleContext*> Flatten(Chain* root) {
  std::vector<antlr4::ParserRuleContext*> operands;
  std::vector<antlr4::ParserRuleContext*> pending{root};
  while (!pending.empty()) {
    antlr4::ParserRuleContext* next = pending.back();
    pending.pop_back();
    if (dynamic_cast<Chain*>(next) == nullptr) {
      operands.push_back(next);
      continue;
    }
    for (auto child = next->children.rbegin(); child != next->children.rend(); ++child) {
      if (auto* rule = dynamic_cast<antlr4::ParserRuleContext*>(*child)) pending.push_back(rule);
    }
  }
  return operands;
}

}  // namespace

StatusCode LuceneRegexVisitor::Reject(antlr4::ParserRuleContext* context, antlr4::Token* op,
                                      const char* message) {
  RulqLib::SourceInfo where;
  const StatusCode status =
      op != nullptr ? MakeSourceInfo(op, op, where) : GetSourceInfo(context, where);
  if (status != 0) return status;
  NV_LOG(LogDebug, "%s", RulqLib::Ast::Node::FormatError(where, message).c_str());
  NV_RETURN_TRACED(StatusCode::ErrorWithRulqRegex);
}

StatusCode LuceneRegexVisitor::AppendToken(antlr4::tree::TerminalNode* node, size_t cutFront,
                                           size_t cutBack) {
  if (node == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  const std::string text = node->getText();
  if (text.empty() || text.size() < cutFront + cutBack)
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  RulqLib::AppendEscaped(text.data() + cutFront, text.size() - cutFront - cutBack, output);
  return 0;
}

StatusCode LuceneRegexVisitor::VisitRepeatExp(P::RepeatExpContext* context) {
  if (context == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  P::RepeatTestContext* operand = context->repeatTest();
  P::RepeatSuffixContext* suffix = context->repeatSuffix();
  if (operand == nullptr || suffix == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  // A repeated repetition, or a quoted run of characters, repeats as a whole.
  const bool group =
      dynamic_cast<P::RepeatExpContext*>(operand) != nullptr || IsQuotedString(operand);
  if (group) output += "(?:";
  if (auto* inner = dynamic_cast<P::RepeatExpContext*>(operand)) {
    if (StatusCode status = VisitRepeatExp(inner); status != 0) return status;
  } else if (StatusCode status = Visit(operand); status != 0) {
    return status;
  }
  if (group) output += ")";
  return Visit(suffix);
}

StatusCode LuceneRegexVisitor::Visit(antlr4::ParserRuleContext* context) {
  if (context == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  if (auto* c = dynamic_cast<P::UnionExpContext*>(context)) {
    bool first = true;
    for (antlr4::ParserRuleContext* alternative : Flatten(c)) {
      if (!first) output += '|';
      first = false;
      if (StatusCode status = Visit(alternative); status != 0) return status;
    }
    return 0;
  }
  if (auto* c = dynamic_cast<P::ConcatExpContext*>(context)) {
    for (antlr4::ParserRuleContext* part : Flatten(c))
      if (StatusCode status = Visit(part); status != 0) return status;
    return 0;
  }
  if (auto* c = dynamic_cast<P::RepeatExpContext*>(context)) return VisitRepeatExp(c);
  if (dynamic_cast<P::OptionalRepeatContext*>(context) != nullptr) {
    output += "??";
    return 0;
  }
  if (dynamic_cast<P::AtLeastZeroContext*>(context) != nullptr) {
    output += "*?";
    return 0;
  }
  if (dynamic_cast<P::AtLeastOneContext*>(context) != nullptr) {
    output += "+?";
    return 0;
  }
  if (auto* c = dynamic_cast<P::ExactlyNContext*>(context)) {
    if (c->n == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    output += "{" + c->n->getText() + "}?";
    return 0;
  }
  if (auto* c = dynamic_cast<P::AtLeastNContext*>(context)) {
    if (c->n == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    output += "{" + c->n->getText() + ",}?";
    return 0;
  }
  if (auto* c = dynamic_cast<P::BetweenMandNContext*>(context)) {
    if (c->m == nullptr || c->n == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    output += "{" + c->m->getText() + "," + c->n->getText() + "}?";
    return 0;
  }
  if (auto* c = dynamic_cast<P::CharClassExpContext*>(context)) {
    output += '[';
    if (c->negate != nullptr) output += '^';
    if (c->dash != nullptr) output += "\\-";
    for (P::CharClassContext* member : c->charClass())
      if (StatusCode status = Visit(member); status != 0) return status;
    output += ']';
    return 0;
  }
  if (auto* c = dynamic_cast<P::CharRangeContext*>(context)) {
    if (c->low == nullptr || c->high == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    if (StatusCode status = Visit(c->low); status != 0) return status;
    output += '-';
    return Visit(c->high);
  }
  if (dynamic_cast<P::AnyCharContext*>(context) != nullptr) {
    output += '.';
    return 0;
  }
  if (auto* c = dynamic_cast<P::QuotedStrContext*>(context)) return AppendToken(c->QUOTED_STR(), 1, 1);
  if (auto* c = dynamic_cast<P::GroupContext*>(context)) {
    output += "(?:";
    if (StatusCode status = Visit(c->regExp()); status != 0) return status;
    output += ')';
    return 0;
  }
  if (auto* c = dynamic_cast<P::EscapedCharContext*>(context)) return AppendToken(c->ESCAPED_CHAR(), 1, 0);
  if (auto* c = dynamic_cast<P::UnescapedCharContext*>(context)) {
    const std::string text = c->getText();
    if (text.empty()) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    RulqLib::AppendEscaped(text.data(), text.size(), output);
    return 0;
  }
  if (IsPassThrough(context)) {
    antlr4::ParserRuleContext* child = OnlyRuleChild(context);
    if (child == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    return Visit(child);
  }
  if (auto* c = dynamic_cast<P::InterExpContext*>(context))
    return Reject(c, c->op, "Intersection is not supported");
  if (auto* c = dynamic_cast<P::ComplExpContext*>(context))
    return Reject(c, c->op, "Complements are not supported");
  if (dynamic_cast<P::AnyStrContext*>(context) != nullptr)
    return Reject(context, nullptr, "Any string @ is not supported");
  if (dynamic_cast<P::EmptySetContext*>(context) != nullptr)
    return Reject(context, nullptr, "Empty language # is not supported");
  if (dynamic_cast<P::IntervalContext*>(context) != nullptr)
    return Reject(context, nullptr, "Interval is not supported");
  NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
}

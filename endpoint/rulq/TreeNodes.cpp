#include "TreeNodes.h"

#include <utility>

#include "Ast_Constant.h"
#include "Ast_Function.h"
#include "Ast_Path.h"
#include "DecimalDigits.h"
#include "Parser.h"
#include "RulqLexer.h"
#include "TraceStatus.h"

namespace RulqLib::TreeNodes {

namespace {

template <typename Node>
StatusCode Make(Ast::ExpressionPtr& out, const SourceInfo& where, Ast::ExpressionPtr& left,
                Ast::ExpressionPtr& right) {
  out = std::make_shared<Node>(where, std::move(left), std::move(right));
  return 0;
}

bool IsBareNull(const Ast::ExpressionPtr& node) {
  return dynamic_cast<Ast::Null*>(node.get()) != nullptr &&
         dynamic_cast<Ast::ParenthesizedNull*>(node.get()) == nullptr;
}

StatusCode Refuse(std::string text, std::string& message) {
  message = std::move(text);
  NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
}

}  // namespace

StatusCode ArrayIndex(const SourceInfo& where, Ast::ExpressionPtr base, const std::string& index,
                      Ast::ExpressionPtr& out, std::string& message) {
  uint64_t position = 0;
  if (ReadDecimalDigits(index, position) != DigitsResult::Ok)
    return Refuse("Unable to parse integer: " + index, message);
  out = std::make_shared<Ast::Index>(where, std::move(base), position);
  return 0;
}

StatusCode Binary(const SourceInfo& where, size_t op, Ast::ExpressionPtr left,
                  Ast::ExpressionPtr right, Ast::ExpressionPtr& out, std::string& message) {
  switch (op) {
    case RulqLexer::AND:
      return Make<Ast::And>(out, where, left, right);
    case RulqLexer::OR:
      return Make<Ast::Or>(out, where, left, right);
    case RulqLexer::PLUS:
      return Make<Ast::Add>(out, where, left, right);
    case RulqLexer::MINUS:
      return Make<Ast::Subtract>(out, where, left, right);
    case RulqLexer::ASTERISK:
      return Make<Ast::Multiply>(out, where, left, right);
    case RulqLexer::SLASH:
      return Make<Ast::Divide>(out, where, left, right);
    case RulqLexer::PERCENT:
      return Make<Ast::Modulo>(out, where, left, right);
    default:
      return Refuse("Unknown binary arithmetic operation", message);
  }
}

StatusCode Comparison(const SourceInfo& where, size_t op, Ast::ExpressionPtr left,
                      Ast::ExpressionPtr right, Ast::ExpressionPtr& out, std::string& message) {
  if (op == RulqLexer::EQ || op == RulqLexer::NEQ) {
    Ast::ExpressionPtr tested;
    if (IsBareNull(left))
      tested = right;
    else if (IsBareNull(right))
      tested = left;
    if (tested) {
      if (op == RulqLexer::EQ)
        out = std::make_shared<Ast::NullTest>(where, std::move(tested));
      else
        out = std::make_shared<Ast::NotNullTest>(where, std::move(tested));
      return 0;
    }
  }
  switch (op) {
    case RulqLexer::EQ:
      return Make<Ast::Equal>(out, where, left, right);
    case RulqLexer::NEQ:
      return Make<Ast::NotEqual>(out, where, left, right);
    case RulqLexer::LT:
      return Make<Ast::LessThan>(out, where, left, right);
    case RulqLexer::LTE:
      return Make<Ast::LessThanOrEqual>(out, where, left, right);
    case RulqLexer::GT:
      return Make<Ast::GreaterThan>(out, where, left, right);
    case RulqLexer::GTE:
      return Make<Ast::GreaterThanOrEqual>(out, where, left, right);
    default:
      return Refuse("Unknown comparison operation", message);
  }
}

void Unary(const SourceInfo& where, size_t op, Ast::ExpressionPtr operand,
           Ast::ExpressionPtr& out) {
  if (op == RulqLexer::MINUS)
    out = std::make_shared<Ast::Negate>(where, std::move(operand));
  else
    out = std::make_shared<Ast::Add>(where, std::make_shared<Ast::UnsignedInteger>(where, 0),
                                     std::move(operand));
}

void Parenthesized(const SourceInfo& where, Ast::ExpressionPtr inner, Ast::ExpressionPtr& out) {
  if (dynamic_cast<Ast::Null*>(inner.get()) != nullptr)
    inner = std::make_shared<Ast::ParenthesizedNull>(where);
  out = std::move(inner);
}

void InSet(const SourceInfo& where, size_t op, bool negated, Ast::ExpressionPtr left,
           Ast::ExpressionList values, Ast::ExpressionPtr& out) {
  auto set = std::make_shared<Ast::InSet>(where, std::move(left), std::move(values));
  set->caseSensitive = op != RulqLexer::IN_I;
  if (negated)
    out = std::make_shared<Ast::Not>(where, std::move(set));
  else
    out = std::move(set);
}

void StringPredicate(const SourceInfo& where, size_t op, Ast::ExpressionPtr left,
                     Ast::ExpressionList patterns, Ast::ExpressionPtr& out) {
  std::shared_ptr<Ast::CaseAwareMatch> match;
  if (op == RulqLexer::REGEX || op == RulqLexer::REGEX_I)
    match = std::make_shared<Ast::LuceneRegexMatch>(where, std::move(left), std::move(patterns));
  else
    match = std::make_shared<Ast::Like>(where, std::move(left), std::move(patterns));
  match->caseSensitive = op == RulqLexer::LIKE || op == RulqLexer::REGEX;
  out = std::move(match);
}

StatusCode ProcessCheck(const SourceInfo& where, const std::string& relationship,
                        std::shared_ptr<Ast::EventFilter> filter, Ast::ExpressionPtr& out,
                        std::string& message) {
  if (relationship == "child")
    out = std::make_shared<Ast::ChildOf>(where, std::move(filter));
  else if (relationship == "descendant")
    out = std::make_shared<Ast::DescendantOf>(where, std::move(filter));
  else if (relationship == "event")
    out = std::make_shared<Ast::EventOf>(where, std::move(filter));
  else
    return Refuse(
        "Unknown relationship type: " + relationship + ". Expected child|descendant|event.",
        message);
  return 0;
}

StatusCode RepeatedKeys(size_t keys, size_t terms, std::string& message) {
  if (terms != 0 && keys > Parser::kMaxRepeatedKeyCharacters / terms)
    return Refuse("Join keys too long for " + std::to_string(terms) +
                      " sequence terms (at most " +
                      std::to_string(Parser::kMaxRepeatedKeyCharacters) +
                      " characters of keys times terms)",
                  message);
  return 0;
}

StatusCode AppendTerm(std::shared_ptr<Ast::SequenceTerm> term, const TermOptions& options,
                      std::vector<std::shared_ptr<Ast::SequenceTerm>>& entries,
                      std::string& message) {
  uint64_t runs = 1;
  if (options.key != nullptr && options.value != nullptr && *options.key == "runs") {
    const std::string& value = *options.value;
    if (options.until) return Refuse("Cannot use 'with runs' on the 'until' term", message);
    const DigitsResult read = ReadDecimalDigits(value, runs);
    if (read == DigitsResult::Invalid)
      return Refuse("Unable to parse runs integer (between 1, 100 supported): " + value, message);
    if (read == DigitsResult::Overflow || runs == 0 || runs > Parser::kMaxRuns)
      return Refuse("Runs integer too big (between 1, 100 supported): " + value, message);
  }
  if (options.alias != nullptr) {
    if (runs > 1) return Refuse("Cannot use an alias with a 'with runs' syntax", message);
    term->alias = *options.alias;
  }
  if (entries.size() + runs > Parser::kMaxSequenceEntries)
    return Refuse("We only support up to 256 sequence terms in a sequence", message);
  entries.insert(entries.end(), runs, term);
  return 0;
}

void Sequence(const SourceInfo& where, std::shared_ptr<Ast::TimeSpan> maxspan, bool hasUntil,
              std::vector<std::shared_ptr<Ast::SequenceTerm>> entries,
              std::shared_ptr<Ast::Query>& out) {
  std::shared_ptr<Ast::SequenceTerm> until;
  if (hasUntil && !entries.empty()) {
    until = entries.back();
    entries.pop_back();
  }
  out = std::make_shared<Ast::Sequence>(where, std::move(maxspan), std::move(until),
                                        std::move(entries));
}

}  // namespace RulqLib::TreeNodes

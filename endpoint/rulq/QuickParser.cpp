#include "QuickParser.h"

#include <algorithm>
#include <utility>

#include "Ast_Constant.h"
#include "Ast_Function.h"
#include "Ast_Path.h"
#include "NestingCount.h"
#include "Parser.h"
#include "RulqLexer.h"
#include "TreeNodes.h"

namespace RulqLib::Parser {

namespace {

using T = RulqLexer;

// What the generated parser's tree would be deeper than this road counts: room for a miscount.
constexpr size_t kDepthSlack = 16;

// Recursive descent mirroring the grammar's rules and its precedence climbing: a binary
// operator of level L continues an operand parsed at level p only if L >= p, and its right
// operand is parsed at L + 1; prefix operators take operands at the level above every binary
// one. Each step also yields the height of the parse-tree context the generated parser would
// have made for it, so the depth limit refuses the same texts.
class QuickParser {
 public:
  QuickParser(const std::shared_ptr<const std::string>& text,
              const std::vector<LexedToken>& tokens)
      : text_(text) {
    tokens_.reserve(tokens.size());
    NestingCount nesting;
    for (const LexedToken& token : tokens) {
      if (token.channel != antlr4::Token::DEFAULT_CHANNEL) continue;
      tokens_.push_back(&token);
      // Bounds this parser's own recursion; the generated one refuses such texts.
      if (!nesting.Add(token.type)) nestingWithin_ = false;
    }
  }

  bool Statement(std::shared_ptr<Ast::Query>& out) {
    if (!nestingWithin_ || tokens_.empty() || tokens_.back()->type != antlr4::Token::EOF)
      return false;
    size_t height = 0;
    std::shared_ptr<Ast::Query> query;
    if (Peek() == T::SEQUENCE) {
      if (!Sequence(query, height)) return false;
    } else {
      std::shared_ptr<Ast::EventFilter> filter;
      if (!EventFilter(filter, height)) return false;
      query = std::move(filter);
    }
    // Statement and query contexts above it.
    if (Peek() != antlr4::Token::EOF || !Within(height)) return false;
    out = std::move(query);
    return true;
  }

 private:
  // Checked wherever a height grows without nesting, so that a declined text never holds a
  // tree deeper than the generated parser's limit (its release recurses).
  static bool Within(size_t height) {
    // Statement and query contexts above it.
    return height + 2 + kDepthSlack <= kMaxParseTreeDepth;
  }

  size_t Peek(size_t ahead = 0) const {
    const size_t at = std::min(at_ + ahead, tokens_.size() - 1);
    return tokens_[at]->type;
  }

  bool Accept(size_t type) {
    if (Peek() != type) return false;
    ++at_;
    return true;
  }

  std::string Text(size_t index) const {
    const LexedToken& token = *tokens_[index];
    return text_->substr(token.byteStart, token.byteLength);
  }

  // From the token at first through the last one taken.
  SourceInfo Where(size_t first) const {
    const LexedToken& start = *tokens_[first];
    const LexedToken& stop = *tokens_[at_ - 1];
    SourceInfo where;
    where.startLine = start.line - 1;
    where.startColumn = start.column;
    where.startOffset = start.start;
    where.stopLine = stop.line - 1;
    where.stopColumn = stop.column + (stop.stop - stop.start);
    where.stopOffset = stop.stop;
    where.source = text_;
    return where;
  }

  // The level of the right operand of op when op continues an operand parsed at level, else 0.
  static size_t BooleanRightLevel(size_t op, size_t level) {
    if (op == T::AND && level <= 2) return 3;
    if (op == T::OR && level <= 1) return 2;
    return 0;
  }

  static size_t ArithmeticRightLevel(size_t op, size_t level) {
    if ((op == T::ASTERISK || op == T::SLASH || op == T::PERCENT) && level <= 2) return 3;
    if ((op == T::PLUS || op == T::MINUS) && level <= 1) return 2;
    return 0;
  }

  using Operand = bool (QuickParser::*)(size_t, Ast::ExpressionPtr&, size_t&);

  // Extends out, which began at the token first, by binary operators that bind at level.
  bool Climb(size_t first, size_t level, Operand operand, size_t (*rightLevelOf)(size_t, size_t),
             Ast::ExpressionPtr& out, size_t& height) {
    for (;;) {
      const size_t op = Peek();
      const size_t rightLevel = rightLevelOf(op, level);
      if (rightLevel == 0) return true;
      ++at_;
      Ast::ExpressionPtr right;
      size_t rightHeight = 0;
      if (!(this->*operand)(rightLevel, right, rightHeight)) return false;
      std::string message;
      if (TreeNodes::Binary(Where(first), op, std::move(out), std::move(right), out, message) != 0)
        return false;
      height = std::max(height, rightHeight) + 1;
      if (!Within(height)) return false;
    }
  }

  bool EventFilter(std::shared_ptr<Ast::EventFilter>& out, size_t& height) {
    const size_t first = at_;
    std::string eventType;
    if (Accept(T::ANY))
      eventType = "any";
    else if (Accept(T::IDENTIFIER))
      eventType = Text(first);
    else
      return false;
    if (!Accept(T::WHERE)) return false;
    Ast::ExpressionPtr condition;
    size_t conditionHeight = 0;
    if (!Expression(condition, conditionHeight)) return false;
    out = std::make_shared<Ast::EventFilter>(Where(first), std::move(eventType),
                                             std::move(condition));
    height = std::max<size_t>(2, conditionHeight) + 1;
    return true;
  }

  bool Expression(Ast::ExpressionPtr& out, size_t& height) {
    if (!Boolean(0, out, height)) return false;
    ++height;
    return true;
  }

  bool ExpressionList(Ast::ExpressionList& out, size_t& height) {
    do {
      Ast::ExpressionPtr item;
      size_t itemHeight = 0;
      if (!Expression(item, itemHeight)) return false;
      out.push_back(std::move(item));
      height = std::max(height, itemHeight);
    } while (Accept(T::COMMA));
    return true;
  }

  bool Boolean(size_t level, Ast::ExpressionPtr& out, size_t& height) {
    const size_t first = at_;
    std::string message;
    if (Accept(T::NOT)) {
      Ast::ExpressionPtr operand;
      if (!Boolean(5, operand, height)) return false;
      out = std::make_shared<Ast::Not>(Where(first), std::move(operand));
      ++height;
    } else if (Peek() == T::IDENTIFIER && Peek(1) == T::OF) {
      const std::string relationship = Text(first);
      at_ += 2;
      std::shared_ptr<Ast::EventFilter> filter;
      if (!Subquery(filter, height)) return false;
      if (TreeNodes::ProcessCheck(Where(first), relationship, std::move(filter), out, message) !=
          0)
        return false;
      ++height;
    } else {
      if (!Value(out, height)) return false;
      ++height;
    }
    return Climb(first, level, &QuickParser::Boolean, BooleanRightLevel, out, height);
  }

  bool Subquery(std::shared_ptr<Ast::EventFilter>& out, size_t& height) {
    if (!Accept(T::LB) || !EventFilter(out, height) || !Accept(T::RB)) return false;
    ++height;
    return true;
  }

  static bool IsComparison(size_t type) {
    return type == T::EQ || type == T::NEQ || type == T::LT || type == T::LTE || type == T::GT ||
           type == T::GTE;
  }

  bool Value(Ast::ExpressionPtr& out, size_t& height) {
    const size_t first = at_;
    if (!Operator(0, out, height)) return false;
    const size_t op = Peek();
    if (IsComparison(op)) {
      ++at_;
      Ast::ExpressionPtr right;
      size_t rightHeight = 0;
      if (!Operator(0, right, rightHeight)) return false;
      std::string message;
      if (TreeNodes::Comparison(Where(first), op, std::move(out), std::move(right), out,
                                message) != 0)
        return false;
      height = std::max(height, rightHeight);
    }
    ++height;
    return true;
  }

  static bool IsStringPredicate(size_t type) {
    return type == T::LIKE || type == T::LIKE_I || type == T::REGEX || type == T::REGEX_I ||
           type == T::COLON;
  }

  bool Operator(size_t level, Ast::ExpressionPtr& out, size_t& height) {
    const size_t first = at_;
    if (Peek() == T::MINUS || Peek() == T::PLUS) {
      const size_t op = Peek();
      ++at_;
      Ast::ExpressionPtr operand;
      if (!Operator(3, operand, height)) return false;
      TreeNodes::Unary(Where(first), op, std::move(operand), out);
      ++height;
    } else if (!TestedPrimary(out, height)) {
      return false;
    }
    return Climb(first, level, &QuickParser::Operator, ArithmeticRightLevel, out, height);
  }

  // A primary expression, alone or tested by a set or a string predicate.
  bool TestedPrimary(Ast::ExpressionPtr& out, size_t& height) {
    const size_t first = at_;
    Ast::ExpressionPtr primary;
    if (!Primary(primary, height)) return false;
    const bool negated = Peek() == T::NOT;
    if (negated) ++at_;
    const size_t op = Peek();
    if (op == T::IN || op == T::IN_I) {
      ++at_;
      Ast::ExpressionList values;
      if (!Accept(T::LP) || !ExpressionList(values, height) || !Accept(T::RP)) return false;
      TreeNodes::InSet(Where(first), op, negated, std::move(primary), std::move(values), out);
    } else if (negated) {
      return false;
    } else if (IsStringPredicate(op)) {
      ++at_;
      // The operator's own context holds its token.
      height = std::max<size_t>(height, 2);
      Ast::ExpressionList patterns;
      if (Accept(T::LP)) {
        do {
          if (!Constant(patterns.emplace_back(), height)) return false;
        } while (Accept(T::COMMA));
        if (!Accept(T::RP)) return false;
      } else if (!Constant(patterns.emplace_back(), height)) {
        return false;
      }
      TreeNodes::StringPredicate(Where(first), op, std::move(primary), std::move(patterns), out);
    } else {
      out = std::move(primary);
    }
    ++height;
    return true;
  }

  // Raises height to that of the literal's context.
  bool Constant(Ast::ExpressionPtr& out, size_t& height) {
    const size_t first = at_;
    const size_t type = Peek();
    if (type == antlr4::Token::EOF) return false;
    ++at_;
    const SourceInfo where = Where(first);
    std::string message;
    size_t own = 3;
    switch (type) {
      case T::NULL_LITERAL:
        out = std::make_shared<Ast::Null>(where);
        own = 2;
        break;
      case T::TRUE_LITERAL:
      case T::FALSE_LITERAL:
        out = std::make_shared<Ast::Boolean>(where, type == T::TRUE_LITERAL);
        break;
      case T::INTEGER_VALUE:
        if (TreeNodes::Integer(where, Text(first), out, message) != 0) return false;
        break;
      case T::DECIMAL_VALUE:
        if (TreeNodes::Decimal(where, Text(first), out, message) != 0) return false;
        break;
      case T::STRING:
        if (TreeNodes::String(where, Text(first), out, message) != 0) return false;
        break;
      default:
        return false;
    }
    height = std::max(height, own);
    return true;
  }

  static bool IsConstant(size_t type) {
    return type == T::NULL_LITERAL || type == T::TRUE_LITERAL || type == T::FALSE_LITERAL ||
           type == T::INTEGER_VALUE || type == T::DECIMAL_VALUE || type == T::STRING;
  }

  bool Primary(Ast::ExpressionPtr& out, size_t& height) {
    const size_t first = at_;
    const size_t type = Peek();
    height = 0;
    if (IsConstant(type)) {
      if (!Constant(out, height)) return false;
    } else if ((type == T::IDENTIFIER || type == T::INSENSITIVE_IDENTIFIER) &&
               Peek(1) == T::LP) {
      std::string name = Text(first);
      at_ += 2;
      Ast::ExpressionList arguments;
      // The function name's context holds its token.
      height = 2;
      if (Peek() != T::RP && !ExpressionList(arguments, height)) return false;
      if (!Accept(T::RP)) return false;
      out = std::make_shared<Ast::UnresolvedFunction>(Where(first), std::move(name),
                                                      std::move(arguments));
      ++height;
    } else if (type == T::IDENTIFIER || type == T::QUOTED_IDENTIFIER || type == T::VARIABLE) {
      if (!QualifiedName(out, height)) return false;
    } else if (Accept(T::LP)) {
      Ast::ExpressionPtr inner;
      if (!Expression(inner, height) || !Accept(T::RP)) return false;
      TreeNodes::Parenthesized(Where(first), std::move(inner), out);
    } else {
      return false;
    }
    ++height;
    return true;
  }

  std::string Name(size_t index) const {
    std::string text = Text(index);
    if (tokens_[index]->type == T::QUOTED_IDENTIFIER) return text.substr(1, text.size() - 2);
    return text;
  }

  bool QualifiedName(Ast::ExpressionPtr& out, size_t& height) {
    const size_t first = at_;
    const size_t type = Peek();
    ++at_;
    if (type == T::VARIABLE) {
      out = std::make_shared<Ast::Variable>(Where(first), Text(first).substr(1));
      height = 2;
    } else {
      out = std::make_shared<Ast::TopLevelField>(Where(first), Name(first));
      height = 3;
    }
    for (;;) {
      if (Peek() == T::DOT && (Peek(1) == T::IDENTIFIER || Peek(1) == T::QUOTED_IDENTIFIER)) {
        at_ += 2;
        out = std::make_shared<Ast::Attribute>(Where(first), std::move(out), Name(at_ - 1));
        height = std::max<size_t>(height, 2) + 1;
        if (!Within(height)) return false;
      } else if (Peek() == T::LB && Peek(1) == T::INTEGER_VALUE && Peek(2) == T::RB) {
        at_ += 3;
        std::string message;
        if (TreeNodes::ArrayIndex(Where(first), std::move(out), Text(at_ - 2), out, message) != 0)
          return false;
        if (!Within(++height)) return false;
      } else {
        return true;
      }
    }
  }

  // "by" and its keys, whose context is one above the deepest.
  bool JoinKeys(Ast::ExpressionList& out, size_t& height) {
    if (!Accept(T::BY)) return false;
    size_t keysHeight = 1;
    if (!ExpressionList(out, keysHeight)) return false;
    height = std::max(height, keysHeight + 1);
    return true;
  }

  bool TimeSpan(std::shared_ptr<Ast::TimeSpan>& out, size_t& height) {
    if (!Accept(T::WITH) || !Accept(T::MAXSPAN) || !Accept(T::ASGN)) return false;
    const size_t first = at_;
    if (!Accept(T::INTEGER_VALUE) && !Accept(T::DECIMAL_VALUE)) return false;
    std::string unit;
    const bool hasUnit = Accept(T::IDENTIFIER);
    if (hasUnit) unit = Text(at_ - 1);
    std::string message;
    if (TreeNodes::TimeSpan(Where(first), Text(first), hasUnit ? &unit : nullptr, out, message) !=
        0)
      return false;
    // Parameters, time unit, number, token.
    height = std::max<size_t>(height, 4);
    return true;
  }

  bool Sequence(std::shared_ptr<Ast::Query>& out, size_t& height) {
    const size_t first = at_;
    ++at_;
    height = 1;
    // Each term gets keys of its own from the header's text, as the builder visits them anew.
    size_t keysStart = 0;
    Ast::ExpressionList headerKeys;
    std::shared_ptr<Ast::TimeSpan> maxspan;
    size_t keysLength = 0;
    if (Peek() == T::BY) {
      keysStart = at_ + 1;
      if (!JoinKeys(headerKeys, height)) return false;
      const SourceInfo keys = Where(keysStart - 1);
      keysLength = keys.stopOffset - keys.startOffset + 1;
      if (Peek() == T::WITH && !TimeSpan(maxspan, height)) return false;
    } else if (Peek() == T::WITH) {
      if (!TimeSpan(maxspan, height) || Peek() == T::BY) return false;
    }
    std::vector<std::shared_ptr<Ast::SequenceTerm>> entries;
    size_t terms = 0;
    bool until = false;
    while (!until) {
      if (terms >= 2 && Accept(T::UNTIL))
        until = true;
      else if (Peek() != T::LB)
        break;
      std::string message;
      if (TreeNodes::RepeatedKeys(keysLength, terms + 1, message) != 0) return false;
      Ast::ExpressionList keys;
      if (terms == 0) {
        keys = std::move(headerKeys);
      } else if (keysStart != 0) {
        const size_t resume = at_;
        at_ = keysStart;
        size_t ignored = 0;
        if (!ExpressionList(keys, ignored)) return false;
        at_ = resume;
      }
      if (!Term(std::move(keys), until, entries, height)) return false;
      ++terms;
    }
    if (terms < 2) return false;
    TreeNodes::Sequence(Where(first), std::move(maxspan), until, std::move(entries), out);
    ++height;
    return true;
  }

  bool Term(Ast::ExpressionList keys, bool until,
            std::vector<std::shared_ptr<Ast::SequenceTerm>>& entries, size_t& height) {
    const size_t first = at_;
    std::shared_ptr<Ast::EventFilter> filter;
    size_t termHeight = 0;
    if (!Subquery(filter, termHeight)) return false;
    if (Peek() == T::BY && !JoinKeys(keys, termHeight)) return false;
    TreeNodes::TermOptions options;
    options.until = until;
    std::string key;
    std::string value;
    std::string alias;
    if (Accept(T::WITH)) {
      if (!Accept(T::IDENTIFIER) || !Accept(T::ASGN) || !Accept(T::INTEGER_VALUE)) return false;
      key = Text(at_ - 3);
      value = Text(at_ - 1);
      options.key = &key;
      options.value = &value;
    }
    if (Accept(T::AS)) {
      if (!Accept(T::IDENTIFIER)) return false;
      alias = Text(at_ - 1);
      options.alias = &alias;
    }
    auto term = std::make_shared<Ast::SequenceTerm>(Where(first), std::move(filter),
                                                    std::move(keys), entries.size());
    std::string message;
    if (TreeNodes::AppendTerm(std::move(term), options, entries, message) != 0) return false;
    height = std::max(height, termHeight + 1);
    return true;
  }

  const std::shared_ptr<const std::string>& text_;
  std::vector<const LexedToken*> tokens_;
  size_t at_ = 0;
  bool nestingWithin_ = true;
};

}  // namespace

bool QuickParse(const std::shared_ptr<const std::string>& text,
                const std::vector<LexedToken>& tokens, std::shared_ptr<Ast::Query>& out) {
  return QuickParser(text, tokens).Statement(out);
}

}  // namespace RulqLib::Parser

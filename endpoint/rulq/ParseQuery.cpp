#include <cstring>
#include <memory>
#include <utility>
#include <vector>
#include <exception>
#include <stdexcept>

#include "AntlrVisitor.h"
#include "CustomListener.h"
#include "DecimalDigits.h"
#include "GeneratedRoad.h"
#include "NestingCount.h"
#include "ParseTreeDepth.h"
#include "Parser.h"
#include "QuickLexer.h"
#include "QuickParser.h"
#include "RulqLexer.h"
#include "TraceStatus.h"
#include "TreeNodes.h"
#include "Unicode.h"

namespace RulqLib::Parser {

namespace {

// A refusal raised before the builder exists: carries its position like the builder's.
struct Refusal {
  SourceInfo where;
  std::string message;
};

// The position of a byte offset in text whose bytes before it are valid UTF-8.
SourceInfo PositionOfByte(const std::shared_ptr<const std::string>& text, size_t byteOffset) {
  SourceInfo where;
  size_t characters = 0;
  for (size_t i = 0; i < byteOffset && i < text->size(); ++i) {
    const unsigned char c = static_cast<unsigned char>((*text)[i]);
    if ((c & 0xC0) == 0x80) continue;
    ++characters;
    if (c == '\n') {
      ++where.startLine;
      where.startColumn = 0;
    } else {
      ++where.startColumn;
    }
  }
  where.startOffset = characters;
  where.stopLine = where.startLine;
  where.stopColumn = where.startColumn;
  where.stopOffset = characters;
  where.source = text;
  return where;
}

bool CheckText(const std::shared_ptr<const std::string>& text, Refusal& refusal) {
  if (text->size() > kMaxQueryBytes) {
    refusal = {PositionOfByte(text, kMaxQueryBytes),
               "Query text is longer than " + std::to_string(kMaxQueryBytes) + " bytes"};
    return false;
  }
  const size_t valid =
      unicode_utf8_valid_length(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  if (valid != text->size()) {
    refusal = {PositionOfByte(text, valid), "Invalid UTF-8 in query text"};
    return false;
  }
  // Bracketed comments nest in the lexer; their depth is bounded before it sees them.
  size_t comments = 0;
  for (size_t i = 0; i + 1 < text->size(); ++i) {
    const char a = (*text)[i];
    const char b = (*text)[i + 1];
    if (a == '/' && b == '*') {
      if (++comments > kMaxNestingLevels) {
        refusal = {PositionOfByte(text, i),
                   "Comments nest deeper than " + std::to_string(kMaxNestingLevels) + " levels"};
        return false;
      }
      ++i;
    } else if (a == '*' && b == '/' && comments > 0) {
      --comments;
      ++i;
    }
  }
  return true;
}

SourceInfo PositionOfToken(const BaseVisitor& visitor, antlr4::Token* token) {
  SourceInfo where;
  if (visitor.MakeSourceInfo(token, token, where) != 0) {
    // The end-of-input token has no characters of its own.
    where.startLine = where.stopLine = token->getLine() > 0 ? token->getLine() - 1 : 0;
    where.startColumn = where.stopColumn = token->getCharPositionInLine();
    where.startOffset = where.stopOffset = token->getStartIndex();
    where.source = visitor.Text();
  }
  return where;
}

bool CheckNesting(antlr4::CommonTokenStream& tokens, const BaseVisitor& visitor, Refusal& refusal) {
  NestingCount nesting;
  for (antlr4::Token* token : tokens.getTokens()) {
    if (token->getChannel() != antlr4::Token::DEFAULT_CHANNEL) continue;
    if (!nesting.Add(token->getType())) {
      refusal = {PositionOfToken(visitor, token),
                 "Nesting deeper than " + std::to_string(kMaxNestingLevels) + " levels"};
      return false;
    }
  }
  return true;
}

bool CheckTreeDepth(antlr4::ParserRuleContext* root, const BaseVisitor& visitor, Refusal& refusal) {
  antlr4::tree::ParseTree* deep = FindBeyondDepth(root, kMaxParseTreeDepth);
  if (deep == nullptr) return true;
  auto* context = dynamic_cast<antlr4::ParserRuleContext*>(deep);
  antlr4::Token* at = context != nullptr ? context->getStart() : root->getStart();
  refusal = {PositionOfToken(visitor, at),
             "Query nests deeper than " + std::to_string(kMaxParseTreeDepth) + " levels of syntax"};
  return false;
}

StatusCode AssembleSequence(AntlrVisitor& visitor, RulqParser::SequenceContext* context,
                            std::shared_ptr<Ast::Query>& out) {
  SourceInfo where;
  if (StatusCode status = visitor.GetSourceInfo(context, where); status != 0) return status;
  if (context->by != nullptr) {
    SourceInfo keys;
    if (StatusCode status = visitor.GetSourceInfo(context->by, keys); status != 0) return status;
    std::string message;
    if (StatusCode status = TreeNodes::RepeatedKeys(keys.stopOffset - keys.startOffset + 1,
                                                    context->sequenceTerm().size(), message);
        status != 0)
      return visitor.Made(status, where, message);
  }
  std::vector<std::shared_ptr<Ast::SequenceTerm>> entries;
  for (RulqParser::SequenceTermContext* termContext : context->sequenceTerm()) {
    std::shared_ptr<Ast::SequenceTerm> term;
    if (StatusCode status = visitor.VisitSequenceTerm(termContext, context, entries.size(), term);
        status != 0)
      return status;
    TreeNodes::TermOptions options;
    std::string key;
    std::string value;
    std::string alias;
    if (termContext->key != nullptr && termContext->value != nullptr) {
      key = termContext->key->getText();
      value = termContext->value->getText();
      options.key = &key;
      options.value = &value;
    }
    if (termContext->alias != nullptr) {
      alias = termContext->alias->getText();
      options.alias = &alias;
    }
    options.until = termContext == context->until;
    std::string message;
    if (StatusCode status = TreeNodes::AppendTerm(std::move(term), options, entries, message);
        status != 0)
      return visitor.Made(status, where, message);
  }
  if (context->trailingBy != nullptr) {
    SourceInfo keys;
    if (StatusCode status = visitor.GetSourceInfo(context->trailingBy, keys); status != 0)
      return status;
    return visitor.Refuse(keys, "Expected 'by' before 'with'");
  }
  std::shared_ptr<Ast::TimeSpan> maxspan;
  if (RulqParser::SequenceParamsContext* params = context->sequenceParams()) {
    if (StatusCode status = visitor.VisitTimeSpan(params->timeUnit(), maxspan); status != 0)
      return status;
  }
  TreeNodes::Sequence(where, std::move(maxspan), context->until != nullptr, std::move(entries),
                      out);
  return 0;
}

StatusCode BuildStatement(AntlrVisitor& visitor, RulqParser::StatementContext* statement,
                          std::shared_ptr<Ast::Query>& out) {
  RulqParser::QueryContext* query = statement->query();
  if (query == nullptr || query->children.empty()) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  if (StatusCode status = visitor.GetSourceInfo(statement, where); status != 0) return status;
  if (!statement->pipe().empty()) {
    visitor.SetError(where, "Pipes are not supported yet.");
    NV_RETURN_TRACED(StatusCode::SemanticErrorInRulqSource);
  }
  if (auto* sequence = dynamic_cast<RulqParser::SequenceContext*>(query->children[0]))
    return AssembleSequence(visitor, sequence, out);
  if (auto* filterContext = dynamic_cast<RulqParser::EventFilterContext*>(query->children[0])) {
    std::shared_ptr<Ast::EventFilter> filter;
    if (StatusCode status = visitor.VisitEventFilter(filterContext, filter); status != 0)
      return status;
    out = std::move(filter);
    return 0;
  }
  return visitor.Refuse(where, "Invalid base query type");
}

// The faster SLL prediction first, bailing out at the first syntax error and telling no one;
// only then the full LL parse, whose errors the listener hears. A text SLL parses without error
// gets the tree LL gives it, so every verdict is LL's.
RulqParser::StatementContext* ParseTwoStage(RulqParser& parser, antlr4::CommonTokenStream& tokens,
                                            CustomListener& listener) {
  auto* interpreter = parser.getInterpreter<antlr4::atn::ParserATNSimulator>();
  interpreter->setPredictionMode(antlr4::atn::PredictionMode::SLL);
  parser.setErrorHandler(std::make_shared<antlr4::BailErrorStrategy>());
  try {
    RulqParser::StatementContext* statement = parser.statement();
    if (parser.getNumberOfSyntaxErrors() == 0) return statement;
  } catch (const antlr4::ParseCancellationException&) {
  }
  tokens.seek(0);
  parser.reset();
  parser.addErrorListener(&listener);
  parser.setErrorHandler(std::make_shared<antlr4::DefaultErrorStrategy>());
  interpreter->setPredictionMode(antlr4::atn::PredictionMode::LL);
  return parser.statement();
}

void LogRefusal(const SourceInfo& where, const std::string& message) {
  NV_LOG(LogDebug, "%s", Ast::Node::FormatError(where, message).c_str());
}

StatusCode ParseText(const char* text, bool direct, std::shared_ptr<Ast::Query>& query) {
  if (text == nullptr) NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
  auto source = std::make_shared<const std::string>(text);
  AntlrVisitor visitor(source);
  Refusal refusal;
  try {
    if (!CheckText(source, refusal)) {
      LogRefusal(refusal.where, refusal.message);
      NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
    }
    CustomListener listener(source);
    // The generated lexer only reads what the direct one declines: errors and rare shapes.
    std::vector<LexedToken> lexed;
    std::unique_ptr<LexedTokenSource> lexedSource;
    std::unique_ptr<antlr4::ANTLRInputStream> input;
    std::unique_ptr<RulqLexer> lexer;
    antlr4::TokenSource* tokenSource = nullptr;
    if (QuickLex(*source, lexed)) {
      // The generated parser only reads what the direct one declines.
      std::shared_ptr<Ast::Query> parsed;
      if (direct && QuickParse(source, lexed, parsed)) {
        query = std::move(parsed);
        return 0;
      }
      lexedSource = std::make_unique<LexedTokenSource>(source, std::move(lexed));
      tokenSource = lexedSource.get();
    } else {
      input = std::make_unique<antlr4::ANTLRInputStream>(*source);
      lexer = std::make_unique<RulqLexer>(input.get());
      lexer->removeErrorListeners();
      lexer->addErrorListener(&listener);
      tokenSource = lexer.get();
    }
    antlr4::CommonTokenStream tokens(tokenSource);
    tokens.fill();
    if (!CheckNesting(tokens, visitor, refusal)) {
      LogRefusal(refusal.where, refusal.message);
      NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
    }
    RulqParser parser(&tokens);
    parser.removeErrorListeners();
    RulqParser::StatementContext* statement = ParseTwoStage(parser, tokens, listener);
    // A statement followed by anything would otherwise be cut short without a word.
    if (antlr4::Token* next = tokens.LT(1); next->getType() != antlr4::Token::EOF) {
      LogRefusal(PositionOfToken(visitor, next),
                 "Unexpected input after the query: '" + next->getText() + "'");
      NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
    }
    if (!CheckTreeDepth(statement, visitor, refusal)) {
      LogRefusal(refusal.where, refusal.message);
      NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
    }
    std::shared_ptr<Ast::Query> result;
    if (StatusCode status = BuildStatement(visitor, statement, result); status != 0) {
      NV_TRACE_CLEANUP(status);
      if (visitor.HasError())
        LogRefusal(visitor.ErrorSource(), visitor.ErrorMessage());
      else
        NV_LOG(LogDebug, "%s", "");
      NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
    }
    query = std::move(result);
    return 0;
  } catch (const std::exception& error) {
    NV_LOG(LogDebug, "%s", error.what());
    NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
  } catch (...) {
    NV_LOG(LogDebug, "Unhandled exception");
    throw;
  }
}
}  // namespace

StatusCode ParseQuery(const char* text, std::shared_ptr<Ast::Query>& query) {
  return ParseText(text, true, query);
}

StatusCode ParseQueryGenerated(const char* text, std::shared_ptr<Ast::Query>& query) {
  return ParseText(text, false, query);
}

}  // namespace RulqLib::Parser

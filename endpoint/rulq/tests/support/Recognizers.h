#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CustomListener.h"
#include "LuceneRegexLexer.h"
#include "LuceneRegexParser.h"
#include "RulqLexer.h"
#include "RulqParser.h"
#include "antlr4-runtime.h"

namespace RulqTest {

// Lexer, token stream and parser over one text, wired as the query parser wires them: the
// CustomListener is the only listener of both, and prediction runs in LL mode.
template <typename LexerT, typename ParserT>
struct Recognizers {
  explicit Recognizers(const std::string& text)
      : source(std::make_shared<const std::string>(text)),
        listener(source),
        input(text),
        lexer(&input),
        tokens(&lexer),
        parser(&tokens) {
    lexer.removeErrorListeners();
    lexer.addErrorListener(&listener);
    parser.removeErrorListeners();
    parser.addErrorListener(&listener);
    parser.template getInterpreter<antlr4::atn::ParserATNSimulator>()->setPredictionMode(
        antlr4::atn::PredictionMode::LL);
  }

  std::shared_ptr<const std::string> source;
  RulqLib::Parser::CustomListener listener;
  antlr4::ANTLRInputStream input;
  LexerT lexer;
  antlr4::CommonTokenStream tokens;
  ParserT parser;
};

using Rulq = Recognizers<RulqLexer, RulqParser>;
using Lucene = Recognizers<LuceneRegexLexer, LuceneRegexParser>;

// The context's class without its parser's scope and the "Context" suffix: "LogicalBinary".
std::string ContextName(antlr4::tree::ParseTree* tree);

// Every context as Name(children...), tokens as their text, end of input as <EOF>.
std::string Tree(antlr4::tree::ParseTree* tree);

// As Tree, but a context with a single child is shown as that child, so only the nodes that
// join or order something remain: "LogicalBinary(a or LogicalBinary(b and c))".
std::string Shape(antlr4::tree::ParseTree* tree);

// The tokens of a Rulq text: "NAME text" on the default channel, "(NAME text)" on the hidden one
// ("(WS)" without its text); a lexer error ends the list with "error: " and its message line.
std::vector<std::string> RulqTokens(const std::string& text);

// The second line of a listener text: the runtime's own message.
std::string MessageLine(const std::string& listenerText);

}  // namespace RulqTest

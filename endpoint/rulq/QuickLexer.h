#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "antlr4-runtime.h"

namespace RulqLib::Parser {

// One token of a query as the generated lexer would emit it; indexes count code points.
struct LexedToken {
  size_t type = 0;
  size_t channel = 0;
  size_t byteStart = 0;
  size_t byteLength = 0;
  size_t start = 0;
  size_t stop = 0;
  size_t line = 1;
  size_t column = 0;
};

// Tokenizes the common shapes of query text directly from its UTF-8 bytes. Returns false, with
// `out` unspecified, for text it does not handle exactly as the generated lexer does (errors,
// bracketed comments, triple-quoted strings, raw strings with escaped quotes); the caller then
// lexes with the generated lexer. The last token is always end of input.
bool QuickLex(const std::string& text, std::vector<LexedToken>& out);

// Serves tokens lexed in advance to a token stream.
class LexedTokenSource : public antlr4::TokenSource {
 public:
  LexedTokenSource(std::shared_ptr<const std::string> text, std::vector<LexedToken> tokens);

  std::unique_ptr<antlr4::Token> nextToken() override;
  size_t getLine() const override;
  size_t getCharPositionInLine() override;
  antlr4::CharStream* getInputStream() override;
  std::string getSourceName() override;
  antlr4::TokenFactory<antlr4::CommonToken>* getTokenFactory() override;

 private:
  std::shared_ptr<const std::string> text_;
  std::vector<LexedToken> tokens_;
  size_t next_ = 0;
};

}  // namespace RulqLib::Parser

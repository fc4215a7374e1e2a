#include "QuickLexer.h"

#include <string_view>
#include <utility>

#include "RulqLexer.h"

namespace RulqLib::Parser {

namespace {

bool QuickLexLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool QuickLexDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool QuickLexWordChar(unsigned char c) { return QuickLexLetter(c) || QuickLexDigit(c) || c == '_'; }

bool QuickLexLineBreakOrTab(unsigned char c) { return c == '\t' || c == '\n' || c == '\r'; }

bool QuickLexHexDigit(unsigned char c) {
  return QuickLexDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

struct QuickLexKeyword {
  std::string_view text;
  size_t type;
};

constexpr QuickLexKeyword kQuickLexKeywords[] = {
    {"and", RulqLexer::AND},         {"any", RulqLexer::ANY},
    {"as", RulqLexer::AS},           {"by", RulqLexer::BY},
    {"in", RulqLexer::IN},           {"join", RulqLexer::JOIN},
    {"like", RulqLexer::LIKE},       {"regex", RulqLexer::REGEX},
    {"maxspan", RulqLexer::MAXSPAN}, {"not", RulqLexer::NOT},
    {"of", RulqLexer::OF},           {"or", RulqLexer::OR},
    {"sequence", RulqLexer::SEQUENCE}, {"until", RulqLexer::UNTIL},
    {"where", RulqLexer::WHERE},     {"with", RulqLexer::WITH},
    {"false", RulqLexer::FALSE_LITERAL}, {"null", RulqLexer::NULL_LITERAL},
    {"true", RulqLexer::TRUE_LITERAL},
};

size_t QuickLexWordType(std::string_view word, bool tilde) {
  if (tilde) {
    if (word == "in") return RulqLexer::IN_I;
    if (word == "like") return RulqLexer::LIKE_I;
    if (word == "regex") return RulqLexer::REGEX_I;
    return RulqLexer::INSENSITIVE_IDENTIFIER;
  }
  for (const QuickLexKeyword& keyword : kQuickLexKeywords) {
    if (keyword.text == word) return keyword.type;
  }
  return RulqLexer::IDENTIFIER;
}

// An exponent, if one starts at `at`, ends where this returns; otherwise `at` itself.
size_t QuickLexExponentEnd(const std::string& s, size_t at) {
  if (at >= s.size() || (s[at] != 'e' && s[at] != 'E')) return at;
  size_t k = at + 1;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  if (k >= s.size() || !QuickLexDigit(static_cast<unsigned char>(s[k]))) return at;
  while (k < s.size() && QuickLexDigit(static_cast<unsigned char>(s[k]))) ++k;
  return k;
}

size_t QuickLexDigitsEnd(const std::string& s, size_t at) {
  while (at < s.size() && QuickLexDigit(static_cast<unsigned char>(s[at]))) ++at;
  return at;
}

bool QuickLexDoubleQuoted(const std::string& s, size_t i, size_t& end) {
  size_t j = i + 1;
  while (j < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[j]);
    if (c == '"') {
      end = j + 1;
      return true;
    }
    if (QuickLexLineBreakOrTab(c)) return false;
    if (c != '\\') {
      ++j;
      continue;
    }
    if (j + 1 >= s.size()) return false;
    const unsigned char next = static_cast<unsigned char>(s[j + 1]);
    if (QuickLexLineBreakOrTab(next)) return false;
    if (next != 'u') {
      j += 2;
      continue;
    }
    size_t k = j + 2;
    if (k >= s.size() || s[k] != '{') return false;
    const size_t digits = ++k;
    while (k < s.size() && QuickLexHexDigit(static_cast<unsigned char>(s[k]))) ++k;
    if (k == digits || k >= s.size() || s[k] != '}') return false;
    j = k + 1;
  }
  return false;
}

bool QuickLexSingleQuoted(const std::string& s, size_t i, size_t& end) {
  size_t j = i + 1;
  while (j < s.size()) {
    const char c = s[j];
    if (c == '\'') {
      end = j + 1;
      return true;
    }
    if (c == '\n' || c == '\r') return false;
    if (c == '\\') {
      if (j + 1 >= s.size()) return false;
      if (std::string_view("btnfr\"'\\").find(s[j + 1]) == std::string_view::npos) return false;
      j += 2;
      continue;
    }
    ++j;
  }
  return false;
}

// A raw string whose closing quote follows a backslash is left to the generated lexer: there
// the longest match may run on to a later quote.
bool QuickLexRaw(const std::string& s, size_t i, char quote, size_t& end) {
  for (size_t j = i + 2; j < s.size(); ++j) {
    const unsigned char c = static_cast<unsigned char>(s[j]);
    if (c == static_cast<unsigned char>(quote)) {
      end = j + 1;
      return true;
    }
    if (QuickLexLineBreakOrTab(c)) return false;
    if (c == '\\' && j + 1 < s.size() && s[j + 1] == quote) return false;
  }
  return false;
}

bool QuickLexOperator(const std::string& s, size_t i, size_t& end, size_t& type) {
  const char c = s[i];
  const char next = i + 1 < s.size() ? s[i + 1] : '\0';
  end = i + 1;
  switch (c) {
    case ':': type = RulqLexer::COLON; return true;
    case '+': type = RulqLexer::PLUS; return true;
    case '-': type = RulqLexer::MINUS; return true;
    case '*': type = RulqLexer::ASTERISK; return true;
    case '%': type = RulqLexer::PERCENT; return true;
    case ',': type = RulqLexer::COMMA; return true;
    case '[': type = RulqLexer::LB; return true;
    case ']': type = RulqLexer::RB; return true;
    case '(': type = RulqLexer::LP; return true;
    case ')': type = RulqLexer::RP; return true;
    case '|': type = RulqLexer::PIPE; return true;
    case '=':
      type = next == '=' ? RulqLexer::EQ : RulqLexer::ASGN;
      break;
    case '<':
      type = next == '=' ? RulqLexer::LTE : RulqLexer::LT;
      break;
    case '>':
      type = next == '=' ? RulqLexer::GTE : RulqLexer::GT;
      break;
    case '!':
      if (next != '=') return false;
      type = RulqLexer::NEQ;
      break;
    default:
      return false;
  }
  if (next == '=') end = i + 2;
  return true;
}

bool QuickLexOne(const std::string& s, size_t i, size_t& end, size_t& type, size_t& channel) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  const unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
  channel = antlr4::Token::DEFAULT_CHANNEL;
  if (c == ' ' || QuickLexLineBreakOrTab(c)) {
    end = i + 1;
    while (end < s.size() && (s[end] == ' ' || QuickLexLineBreakOrTab(static_cast<unsigned char>(s[end]))))
      ++end;
    type = RulqLexer::WS;
    channel = antlr4::Token::HIDDEN_CHANNEL;
    return true;
  }
  if (QuickLexLetter(c) || c == '@' || c == '_') {
    end = i + 1;
    while (end < s.size() && QuickLexWordChar(static_cast<unsigned char>(s[end]))) ++end;
    const bool tilde = end < s.size() && s[end] == '~';
    type = QuickLexWordType(std::string_view(s).substr(i, end - i), tilde);
    if (tilde) ++end;
    return true;
  }
  if (QuickLexDigit(c)) {
    end = QuickLexDigitsEnd(s, i);
    type = RulqLexer::INTEGER_VALUE;
    if (end < s.size() && s[end] == '.') {
      end = QuickLexDigitsEnd(s, end + 1);
      type = RulqLexer::DECIMAL_VALUE;
    }
    const size_t exponent = QuickLexExponentEnd(s, end);
    if (exponent != end) type = RulqLexer::DECIMAL_VALUE;
    end = exponent;
    return true;
  }
  switch (c) {
    case '.':
      if (!QuickLexDigit(next)) {
        end = i + 1;
        type = RulqLexer::DOT;
        return true;
      }
      end = QuickLexExponentEnd(s, QuickLexDigitsEnd(s, i + 1));
      type = RulqLexer::DECIMAL_VALUE;
      return true;
    case '$':
      if (!QuickLexLetter(next)) return false;
      end = i + 2;
      while (end < s.size() && QuickLexWordChar(static_cast<unsigned char>(s[end]))) ++end;
      type = RulqLexer::VARIABLE;
      return true;
    case '`':
      for (size_t j = i + 1; j < s.size(); ++j) {
        if (s[j] != '`') continue;
        if (j + 1 < s.size() && s[j + 1] == '`') {
          ++j;
          continue;
        }
        end = j + 1;
        type = RulqLexer::QUOTED_IDENTIFIER;
        return true;
      }
      return false;
    case '"':
      if (next == '"' && i + 2 < s.size() && s[i + 2] == '"') return false;
      type = RulqLexer::STRING;
      return QuickLexDoubleQuoted(s, i, end);
    case '\'':
      type = RulqLexer::STRING;
      return QuickLexSingleQuoted(s, i, end);
    case '?':
      if (next != '"' && next != '\'') return false;
      type = RulqLexer::STRING;
      return QuickLexRaw(s, i, static_cast<char>(next), end);
    case '/':
      if (next == '*') return false;
      if (next != '/') {
        end = i + 1;
        type = RulqLexer::SLASH;
        return true;
      }
      end = i + 2;
      while (end < s.size() && s[end] != '\r' && s[end] != '\n') ++end;
      if (end < s.size() && s[end] == '\r') ++end;
      if (end < s.size() && s[end] == '\n') ++end;
      type = RulqLexer::LINE_COMMENT;
      channel = antlr4::Token::HIDDEN_CHANNEL;
      return true;
    default:
      return QuickLexOperator(s, i, end, type);
  }
}

}  // namespace

bool QuickLex(const std::string& text, std::vector<LexedToken>& out) {
  out.clear();
  size_t characters = 0;
  size_t line = 1;
  size_t column = 0;
  size_t i = 0;
  while (i < text.size()) {
    LexedToken token;
    size_t end = i;
    if (!QuickLexOne(text, i, end, token.type, token.channel)) return false;
    token.byteStart = i;
    token.byteLength = end - i;
    token.start = characters;
    token.line = line;
    token.column = column;
    for (; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if ((c & 0xC0) == 0x80) continue;
      ++characters;
      if (c == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    token.stop = characters - 1;
    out.push_back(token);
  }
  LexedToken eof;
  eof.type = antlr4::Token::EOF;
  eof.byteStart = text.size();
  eof.start = characters;
  eof.stop = characters - 1;
  eof.line = line;
  eof.column = column;
  out.push_back(eof);
  return true;
}

LexedTokenSource::LexedTokenSource(std::shared_ptr<const std::string> text,
                                   std::vector<LexedToken> tokens)
    : text_(std::move(text)),
      tokens_(std::move(tokens)) {}

std::unique_ptr<antlr4::Token> LexedTokenSource::nextToken() {
  const LexedToken& lexed = tokens_[next_ < tokens_.size() ? next_ : tokens_.size() - 1];
  if (next_ < tokens_.size()) ++next_;
  auto token = std::make_unique<antlr4::CommonToken>(
      std::pair<antlr4::TokenSource*, antlr4::CharStream*>(this, nullptr), lexed.type,
      lexed.channel, lexed.start, lexed.stop);
  token->setLine(lexed.line);
  token->setCharPositionInLine(lexed.column);
  if (lexed.type == antlr4::Token::EOF)
    token->setText("<EOF>");
  else
    token->setText(text_->substr(lexed.byteStart, lexed.byteLength));
  return token;
}

size_t LexedTokenSource::getLine() const {
  return next_ < tokens_.size() ? tokens_[next_].line : tokens_.back().line;
}

size_t LexedTokenSource::getCharPositionInLine() {
  return next_ < tokens_.size() ? tokens_[next_].column : tokens_.back().column;
}

antlr4::CharStream* LexedTokenSource::getInputStream() { return nullptr; }

std::string LexedTokenSource::getSourceName() { return antlr4::IntStream::UNKNOWN_SOURCE_NAME; }

antlr4::TokenFactory<antlr4::CommonToken>* LexedTokenSource::getTokenFactory() {
  return antlr4::CommonTokenFactory::DEFAULT.get();
}

}  // namespace RulqLib::Parser

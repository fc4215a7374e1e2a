#include <cerrno>
#include <cstdlib>

#include "AntlrVisitor.h"
#include "Ast_Constant.h"
#include "DecimalDigits.h"
#include "TraceStatus.h"

namespace RulqLib {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void AppendUtf8(uint32_t codePoint, std::string& out) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// The value of a double-quoted literal's content, or the refusal message.
bool Unescape(const std::string& content, std::string& out, std::string& message) {
  for (size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= content.size()) {
      message = "Invalid escape sequence \\";
      return false;
    }
    const char next = content[i + 1];
    switch (next) {
      case '"':
        out += '"';
        break;
      case '\'':
        out += '\'';
        break;
      case '\\':
        out += '\\';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        const size_t close = content.find('}', i + 2);
        if (content.size() - i < 4 || content[i + 2] != '{' || close == std::string::npos) {
          message = "Invalid escape sequence \\u";
          return false;
        }
        const std::string digits = content.substr(i + 3, close - i - 3);
        bool hex = digits.size() >= 2 && digits.size() <= 8;
        for (const char d : digits) hex = hex && IsHex(d);
        if (!hex) {
          message = "Invalid escape sequence \\u";
          return false;
        }
        const uint64_t value = strtoull(digits.c_str(), nullptr, 16);
        if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
          message = "Invalid unicode code point: 0x" + digits;
          return false;
        }
        AppendUtf8(static_cast<uint32_t>(value), out);
        i = close;
        continue;
      }
      default:
        message = std::string("Invalid escape sequence \\") + next;
        return false;
    }
    ++i;
  }
  return true;
}

bool ReadDouble(const std::string& text, double& out) {
  errno = 0;
  char* end = nullptr;
  out = strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' && errno != ERANGE;
}

}  // namespace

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
  const std::string text = token->getText();
  double value = 0;
  if (!ReadDouble(text, value)) return Refuse(where, "Unable to parse double: " + text);
  out = std::make_shared<Ast::Double>(where, value);
  return 0;
}

StatusCode AntlrVisitor::VisitNumber(RulqParser::IntegerLiteralContext* context,
                                     Ast::ExpressionPtr& out) {
  antlr4::tree::TerminalNode* token = context->INTEGER_VALUE();
  if (token == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  if (StatusCode status = GetSourceInfo(context, where); status != 0) return status;
  const std::string text = token->getText();
  uint64_t value = 0;
  switch (ReadDecimalDigits(text, value)) {
    case DigitsResult::Ok:
      out = std::make_shared<Ast::UnsignedInteger>(where, value);
      return 0;
    case DigitsResult::Overflow: {
      double large = 0;
      if (!ReadDouble(text, large)) return Refuse(where, "Unable to parse large integer: " + text);
      out = std::make_shared<Ast::Double>(where, large);
      return 0;
    }
    case DigitsResult::Invalid:
      break;
  }
  return Refuse(where, "Unable to parse integer: " + text);
}

StatusCode AntlrVisitor::VisitString(RulqParser::StringLiteralContext* context,
                                     Ast::ExpressionPtr& out) {
  RulqParser::StringContext* string = context->string();
  if (string == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  if (StatusCode status = GetSourceInfo(context, where); status != 0) return status;
  const std::string text = string->getText();
  std::string value;
  if (text.size() > 2 && text.compare(0, 3, "\"\"\"") == 0) {
    if (text.size() < 6) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    value = text.substr(3, text.size() - 6);
  } else if (text.size() >= 2 && text[0] == '"') {
    std::string message;
    if (!Unescape(text.substr(1, text.size() - 2), value, message)) return Refuse(where, message);
  } else {
    return Refuse(where, "Invalid string syntax");
  }
  out = std::make_shared<Ast::String>(where, std::move(value));
  return 0;
}

StatusCode AntlrVisitor::VisitTimeSpan(RulqParser::TimeUnitContext* context,
                                       std::shared_ptr<Ast::TimeSpan>& out) {
  if (context == nullptr || context->number() == nullptr)
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  SourceInfo where;
  if (StatusCode status = GetSourceInfo(context, where); status != 0) return status;
  // Only a whole number of units: "1.5h" or "5e3s" would otherwise be cut to 1 h and 5 s.
  const std::string quantityText = context->number()->getText();
  uint64_t quantity = 0;
  if (ReadDecimalDigits(quantityText, quantity) != DigitsResult::Ok)
    return Refuse(where, "Unable to parse quantity: " + quantityText);
  if (context->unit == nullptr) return Refuse(where, "Time unit is required");
  static const char* const kUnits[] = {"ms", "s", "h", "m", "d"};
  const std::string unit = context->unit->getText();
  for (uint8_t code = 0; code < sizeof kUnits / sizeof kUnits[0]; ++code) {
    if (unit == kUnits[code]) {
      out = std::make_shared<Ast::TimeSpan>(where, code, quantity);
      return 0;
    }
  }
  return Refuse(where, "Invalid time unit: " + unit);
}

}  // namespace RulqLib

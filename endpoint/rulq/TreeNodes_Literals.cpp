#include <cerrno>
#include <cstdlib>
#include <utility>

#include "Ast_Constant.h"
#include "CaseFold.h"
#include "DecimalDigits.h"
#include "TraceStatus.h"
#include "TreeNodes.h"

namespace RulqLib::TreeNodes {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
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
        Folding::AppendUtf8(static_cast<uint32_t>(value), out);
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

StatusCode String(const SourceInfo& where, const std::string& text, Ast::ExpressionPtr& out,
                  std::string& message) {
  std::string value;
  if (text.size() > 2 && text.compare(0, 3, "\"\"\"") == 0) {
    if (text.size() < 6) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    value = text.substr(3, text.size() - 6);
  } else if (text.size() >= 2 && text[0] == '"') {
    if (!Unescape(text.substr(1, text.size() - 2), value, message))
      NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
  } else {
    message = "Invalid string syntax";
    NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
  }
  out = std::make_shared<Ast::String>(where, std::move(value));
  return 0;
}

StatusCode Decimal(const SourceInfo& where, const std::string& text, Ast::ExpressionPtr& out,
                   std::string& message) {
  double value = 0;
  if (!ReadDouble(text, value)) {
    message = "Unable to parse double: " + text;
    NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
  }
  out = std::make_shared<Ast::Double>(where, value);
  return 0;
}

StatusCode Integer(const SourceInfo& where, const std::string& text, Ast::ExpressionPtr& out,
                   std::string& message) {
  uint64_t value = 0;
  switch (ReadDecimalDigits(text, value)) {
    case DigitsResult::Ok:
      out = std::make_shared<Ast::UnsignedInteger>(where, value);
      return 0;
    case DigitsResult::Overflow: {
      double large = 0;
      if (!ReadDouble(text, large)) {
        message = "Unable to parse large integer: " + text;
        NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
      }
      out = std::make_shared<Ast::Double>(where, large);
      return 0;
    }
    case DigitsResult::Invalid:
      break;
  }
  message = "Unable to parse integer: " + text;
  NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
}

StatusCode TimeSpan(const SourceInfo& where, const std::string& quantityText,
                    const std::string* unit, std::shared_ptr<Ast::TimeSpan>& out,
                    std::string& message) {
  // Only a whole number of units: "1.5h" or "5e3s" would otherwise be cut to 1 h and 5 s.
  uint64_t quantity = 0;
  if (ReadDecimalDigits(quantityText, quantity) != DigitsResult::Ok) {
    message = "Unable to parse quantity: " + quantityText;
    NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
  }
  if (unit == nullptr) {
    message = "Time unit is required";
    NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
  }
  static const char* const kUnits[] = {"ms", "s", "h", "m", "d"};
  for (uint8_t code = 0; code < sizeof kUnits / sizeof kUnits[0]; ++code) {
    if (*unit == kUnits[code]) {
      out = std::make_shared<Ast::TimeSpan>(where, code, quantity);
      return 0;
    }
  }
  message = "Invalid time unit: " + *unit;
  NV_RETURN_TRACED(StatusCode::FailedToParseRulqSource);
}

}  // namespace RulqLib::TreeNodes

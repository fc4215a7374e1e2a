#include "Parse.h"

#include <string_view>

#include "Strconv.h"

namespace kelvara::parse {

const Config ParseDefaults{true, true, true, true, false};
const Config ParseEnvDefaults{true, false, true, true, false};

namespace {

constexpr int kMaxDepth = 100;

// Unicode white space in UTF-8, at the front of s; 0 when none.
size_t SpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0))
    return 2;
  if (s.size() >= 3) {
    unsigned char b = static_cast<unsigned char>(s[1]), d = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && b == 0x9A && d == 0x80) return 3;                      // U+1680
    if (c == 0xE2 && b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
    if (c == 0xE2 && b == 0x81 && d == 0x9F) return 3;                      // U+205F
    if (c == 0xE3 && b == 0x80 && d == 0x80) return 3;                      // U+3000
  }
  return 0;
}

size_t TrailingSpaceLen(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (SpaceLen(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view Trim(std::string_view s) {
  while (size_t n = SpaceLen(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpaceLen(s)) s.remove_suffix(n);
  return s;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string RepairUtf8(const std::string& in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
               cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The body between double quotes, with backslash escapes.
Err Unquote(std::string_view body, std::string& out) {
  Err bad = MakeError("invalid syntax");
  std::string raw;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"' || c == '\n') return bad;
    if (c != '\\') {
      raw.push_back(c);
      continue;
    }
    if (++i >= body.size()) return bad;
    char e = body[i];
    switch (e) {
      case 'a': raw.push_back('\a'); break;
      case 'b': raw.push_back('\b'); break;
      case 'f': raw.push_back('\f'); break;
      case 'n': raw.push_back('\n'); break;
      case 'r': raw.push_back('\r'); break;
      case 't': raw.push_back('\t'); break;
      case 'v': raw.push_back('\v'); break;
      case '\\': raw.push_back('\\'); break;
      case '"': raw.push_back('"'); break;
      case 'x': {
        if (i + 2 >= body.size()) return bad;
        int h = Hex(body[i + 1]), l = Hex(body[i + 2]);
        if (h < 0 || l < 0) return bad;
        raw.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        if (i + n >= body.size()) return bad;
        uint32_t cp = 0;
        for (size_t k = 1; k <= n; ++k) {
          int h = Hex(body[i + k]);
          if (h < 0) return bad;
          cp = cp * 16 + static_cast<uint32_t>(h);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
        AppendUtf8(raw, cp);
        i += n;
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          if (i + 2 >= body.size()) return bad;
          int v = 0;
          for (size_t k = 0; k < 3; ++k) {
            char o = body[i + k];
            if (o < '0' || o > '7') return bad;
            v = v * 8 + (o - '0');
          }
          if (v > 255) return bad;
          raw.push_back(static_cast<char>(v));
          i += 2;
          break;
        }
        return bad;
    }
  }
  out = RepairUtf8(raw);
  return nullptr;
}

class flagParser {
 public:
  flagParser(std::string_view in, const Config& cfg) : input_(in), cfg_(cfg) {}

  Err parse(Any& out) {
    std::string stop = cfg_.IgnoreCommas ? "" : ",";
    Any::List values;
    for (;;) {
      Any v;
      if (Err e = parseValue(stop, v)) return e;
      values.push_back(std::move(v));
      skipSpace();
      if (input_.empty()) break;
      if (input_[0] != ',') return MakeError(std::string("expected ','"));
      input_.remove_prefix(1);
    }
    if (values.size() == 1) out = std::move(values[0]);
    else out = std::move(values);
    return nullptr;
  }

 private:
  void skipSpace() {
    while (size_t n = SpaceLen(input_)) input_.remove_prefix(n);
  }

  Err parseValue(const std::string& stop, Any& out) {
    skipSpace();
    if (input_.empty()) return nullptr;
    if (++depth_ > kMaxDepth) return MakeError("nesting too deep");
    Err e;
    char c = input_[0];
    if (c == '[' && cfg_.Array) e = parseArray(out);
    else if (c == '{' && cfg_.Object) e = parseObj(out);
    else if (c == '"' && cfg_.StringDQuote) e = parseDQuote(out);
    else if (c == '\'' && cfg_.StringSQuote) e = parseSQuote(out);
    else e = parsePrimitive(stop, out);
    --depth_;
    return e;
  }

  Err parseArray(Any& out) {
    input_.remove_prefix(1);
    Any::List list;
    for (;;) {
      skipSpace();
      if (input_.empty()) return MakeError("array closing ']' missing");
      if (input_[0] == ']') {
        input_.remove_prefix(1);
        break;
      }
      Any v;
      if (Err e = parseValue(",]", v)) return e;
      list.push_back(std::move(v));
      skipSpace();
      if (input_.empty()) return MakeError("array closing ']' missing");
      char c = input_[0];
      input_.remove_prefix(1);
      if (c == ',') continue;
      if (c == ']') break;
      return MakeError("array expected ',' or ']'");
    }
    if (!list.empty()) out = std::move(list);
    return nullptr;
  }

  Err parseObj(Any& out) {
    input_.remove_prefix(1);
    Any::Dict dict;
    for (;;) {
      skipSpace();
      if (input_.empty()) return MakeError("expected key");
      if (input_[0] == '}') {
        input_.remove_prefix(1);
        break;
      }
      std::string key;
      if (input_[0] == '"' || input_[0] == '\'') {
        Any k;
        if (Err e = input_[0] == '"' ? parseDQuote(k) : parseSQuote(k)) return e;
        key = std::get<std::string>(k.v);
      } else {
        size_t at = input_.find(':');
        if (at == 0) return MakeError("unexpected ':'");
        std::string_view raw = input_.substr(0, at);
        key = std::string(Trim(raw));
        input_.remove_prefix(raw.size());
      }
      skipSpace();
      if (input_.empty() || input_[0] != ':') return MakeError("expected ':'");
      input_.remove_prefix(1);
      Any v;
      if (Err e = parseValue(",}", v)) return e;
      if (input_.empty()) return MakeError("dictionary expected ',' or '}'");
      dict[key] = std::move(v);
      char c = input_[0];
      input_.remove_prefix(1);
      if (c == ',') continue;
      if (c == '}') break;
      return MakeError("dictionary expected ',' or '}'");
    }
    if (!dict.empty()) out = std::move(dict);
    return nullptr;
  }

  Err parseDQuote(Any& out) {
    size_t i = 1;
    for (; i < input_.size(); ++i)
      if (input_[i] == '"' && input_[i - 1] != '\\') break;
    if (i >= input_.size()) return MakeError("Missing \" to close string ");
    std::string text;
    if (Err e = Unquote(input_.substr(1, i - 1), text)) return e;
    input_.remove_prefix(i + 1);
    out = std::move(text);
    return nullptr;
  }

  Err parseSQuote(Any& out) {
    size_t i = input_.find('\'', 1);
    if (i == std::string_view::npos) return MakeError("missing ' to close string");
    out = std::string(input_.substr(1, i - 1));
    input_.remove_prefix(i + 1);
    return nullptr;
  }

  Err parsePrimitive(const std::string& stop, Any& out) {
    size_t at = stop.empty() ? std::string_view::npos : input_.find_first_of(stop);
    if (at == 0) return MakeError(std::string("unexpected '") + input_[0] + "'");
    std::string_view raw = Trim(input_.substr(0, at));
    input_.remove_prefix(at == std::string_view::npos ? input_.size() : at);
    if (raw == "null") return nullptr;
    if (raw == "t" || raw == "T" || raw == "true" || raw == "True" || raw == "TRUE" || raw == "on" || raw == "ON") {
      out = true;
      return nullptr;
    }
    if (raw == "f" || raw == "F" || raw == "false" || raw == "False" || raw == "FALSE" || raw == "off" ||
        raw == "OFF") {
      out = false;
      return nullptr;
    }
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
    if (!strconv::ParseUint(raw, u)) out = u;
    else if (!strconv::ParseInt(raw, i)) out = i;
    else if (!strconv::ParseFloat(raw, d)) out = d;
    else out = std::string(raw);
    return nullptr;
  }

  std::string_view input_;
  const Config& cfg_;
  int depth_ = 0;
};

}  // namespace

Err ValueWithConfig(const std::string& text, const Config& cfg, Any& out) {
  out = Any();
  if (cfg.Object && !cfg.Array) return MakeError("cfg.Array cannot be disabled when cfg.Object is enabled");
  flagParser p(Trim(text), cfg);
  Any v;
  if (Err e = p.parse(v)) return MakeError(e->Text() + " when parsing '" + text + "'");
  out = std::move(v);
  return nullptr;
}

Err Value(const std::string& text, Any& out) { return ValueWithConfig(text, ParseDefaults, out); }

}  // namespace kelvara::parse

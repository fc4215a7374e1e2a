#include "Strconv.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kelvara::strconv {
namespace {

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

Err SyntaxError(const char* fn, std::string_view s) {
  return MakeError(std::string("strconv.") + fn + ": parsing " + Quote(s) + ": invalid syntax");
}

class RangeErr : public TextError {
 public:
  using TextError::TextError;
};

Err RangeError(const char* fn, std::string_view s) {
  return std::make_shared<RangeErr>(std::string("strconv.") + fn + ": parsing " + Quote(s) +
                                    ": value out of range");
}

char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores must stand between digits or right after a base prefix.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// 0 syntax, 1 range, 2 ok
int ReadUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty()) return 0;
  std::string_view digits = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      digits = s.substr(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      digits = s.substr(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      digits = s.substr(2);
    } else if (s.size() >= 2) {
      base = 8;
      digits = s.substr(1);
    }
  }
  bool underscores = false, any = false, overflow = false;
  uint64_t n = 0;
  for (char c : digits) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (Lower(c) >= 'a' && Lower(c) <= 'z') d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    else return 0;
    if (d >= base) return 0;
    any = true;
    if (overflow || n > (std::numeric_limits<uint64_t>::max() - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  if (!any) return 0;
  if (underscores && !UnderscoreOK(s)) return 0;
  if (overflow) return 1;
  out = n;
  return 2;
}

}  // namespace

bool IsRangeError(const Err& err) { return dynamic_cast<const RangeErr*>(err.get()) != nullptr; }

Err ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return nullptr;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return nullptr;
  }
  return SyntaxError("ParseBool", s);
}

Err ParseUint(std::string_view s, uint64_t& out) {
  switch (ReadUnsigned(s, out)) {
    case 0: return SyntaxError("ParseUint", s);
    case 1: return RangeError("ParseUint", s);
  }
  return nullptr;
}

Err ParseInt(std::string_view s, int64_t& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t u = 0;
  int r = ReadUnsigned(body, u);
  if (r == 0) return SyntaxError("ParseInt", s);
  constexpr uint64_t limit = uint64_t(1) << 63;
  if (r == 1 || (!neg && u >= limit) || (neg && u > limit)) return RangeError("ParseInt", s);
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return nullptr;
}

Err ParseFloat(std::string_view s, double& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto ieq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (Lower(a[i]) != b[i]) return false;
    return true;
  };
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    out = neg ? -HUGE_VAL : HUGE_VAL;
    return nullptr;
  }
  if (body.size() == s.size() && ieq(body, "nan")) {
    out = std::nan("");
    return nullptr;
  }
  // Check the literal's shape ourselves: strtod takes more than the grammar allows.
  bool hex = body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x';
  size_t i = hex ? 2 : 0;
  bool digits = false, underscores = false;
  std::string clean = neg ? "-" : "";
  clean.append(body.substr(0, i));
  auto isDigit = [&](char c) {
    return (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
  };
  bool dot = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (isDigit(c)) {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
    clean.push_back(c);
  }
  if (!digits) return SyntaxError("ParseFloat", s);
  if (i < body.size()) {
    char e = Lower(body[i]);
    if (e != (hex ? 'p' : 'e')) return SyntaxError("ParseFloat", s);
    clean.push_back(e);
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) clean.push_back(body[i++]);
    bool expDigits = false;
    for (; i < body.size(); ++i) {
      if (body[i] == '_') {
        underscores = true;
        continue;
      }
      if (body[i] < '0' || body[i] > '9') return SyntaxError("ParseFloat", s);
      expDigits = true;
      clean.push_back(body[i]);
    }
    if (!expDigits) return SyntaxError("ParseFloat", s);
  } else if (hex) {
    return SyntaxError("ParseFloat", s);
  }
  if (underscores && !UnderscoreOK(s)) return SyntaxError("ParseFloat", s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return SyntaxError("ParseFloat", s);
  if (errno == ERANGE && std::isinf(v)) {
    out = v;
    return RangeError("ParseFloat", s);
  }
  out = v;
  return nullptr;
}

std::string FormatInt(int64_t v) { return std::to_string(v); }
std::string FormatUint(uint64_t v) { return std::to_string(v); }

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digs;
  for (char c : mant)
    if (c != '.') digs.push_back(c);
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digs.substr(0, 1);
    if (digs.size() > 1) out += "." + digs.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += "0";
    out += std::to_string(a);
    return out;
  }
  std::string out = sign;
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digs;
  } else {
    size_t intLen = static_cast<size_t>(exp) + 1;
    if (digs.size() <= intLen) {
      out += digs + std::string(intLen - digs.size(), '0');
    } else {
      out += digs.substr(0, intLen) + "." + digs.substr(intLen);
    }
  }
  return out;
}

namespace {

Err DurationError(const std::string& what, std::string_view s) {
  return MakeError("time: " + what + " " + Quote(s));
}

}  // namespace

Err ParseDuration(std::string_view orig, int64_t& nanos) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    nanos = 0;
    return nullptr;
  }
  if (s.empty()) return DurationError("invalid duration", orig);
  uint64_t total = 0;
  constexpr uint64_t maxTotal = uint64_t(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return DurationError("invalid duration", orig);
    uint64_t v = 0;
    size_t i = 0;
    bool pre = false, post = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > (maxTotal - 9) / 10) return DurationError("invalid duration", orig);
      v = v * 10 + uint64_t(s[i] - '0');
      pre = true;
    }
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      bool overflow = false;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        post = true;
        if (overflow || frac > (maxTotal - 9) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + uint64_t(s[i] - '0');
        scale *= 10;
      }
      s.remove_prefix(i);
    }
    if (!pre && !post) return DurationError("invalid duration", orig);
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return DurationError("missing unit in duration", orig);
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000ULL;
    else if (u == "m") unit = 60ULL * 1000000000ULL;
    else if (u == "h") unit = 3600ULL * 1000000000ULL;
    else return MakeError("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    if (v > maxTotal / unit) return DurationError("invalid duration", orig);
    v *= unit;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > maxTotal) return DurationError("invalid duration", orig);
    }
    total += v;
    if (total > maxTotal) return DurationError("invalid duration", orig);
  }
  if (!neg && total > maxTotal - 1) return DurationError("invalid duration", orig);
  nanos = neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return nullptr;
}

namespace {

// Writes v / 10^prec with its fraction, trailing zeros dropped.
std::string Frac(uint64_t v, int prec, uint64_t& rest) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  rest = v;
  return print ? "." + digits : std::string();
}

}  // namespace

std::string FormatDuration(int64_t d) {
  if (d == 0) return "0s";
  bool neg = d < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out;
  uint64_t rest;
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string f = Frac(u, prec, rest);
    out = std::to_string(rest) + f + unit;
  } else {
    std::string f = Frac(u, 9, rest);
    uint64_t secs = rest;
    out = std::to_string(secs % 60) + f + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace kelvara::strconv

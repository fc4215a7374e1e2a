#include <algorithm>
#include <cstdlib>
#include <limits>

#include "BulkIndexer.h"

// A bulk reply holds one entry per document sent, so reading it through a document tree costs
// as much as the request itself; this reader walks the text once, keeps only the members the
// indexer reports and hands each item on as soon as it is complete.
namespace trovex::tvqutil {

namespace {

constexpr int kMaxDepth = 256;

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }
  char Peek() {
    SkipSpace();
    return p_ == end_ ? '\0' : *p_;
  }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++p_;
    return true;
  }

  // Reads a string into `out` (escapes resolved); false when the text is no valid string.
  bool String(std::string& out) {
    if (!Eat('"')) return false;
    out.clear();
    for (;;) {
      const char* start = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      out.append(start, p_);
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_++ == '"') return true;
      if (p_ == end_) return false;
      char c = *p_++;
      switch (c) {
        case '"': case '\\': case '/': out += c; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': if (!Unicode(out)) return false; break;
        default: return false;
      }
    }
  }

  // Reads a number; a fraction or an exponent is cut towards zero, out-of-range values clamp.
  bool Number(int64_t& out) {
    SkipSpace();
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    if (integral) {
      out = Integral(start, p_);
      return true;
    }
    double value = std::strtod(std::string(start, p_).c_str(), nullptr);
    constexpr double kLimit = 9.2233720368547748e18;
    out = value >= kLimit ? std::numeric_limits<int64_t>::max()
          : value <= -kLimit ? std::numeric_limits<int64_t>::min()
                             : static_cast<int64_t>(value);
    return true;
  }

  bool Literal(std::string_view word) {
    SkipSpace();
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Checks and passes over any value.
  bool Skip(int depth = 0) {
    if (depth > kMaxDepth) return false;
    switch (Peek()) {
      case '"': return SkipString();
      case '{': {
        ++p_;
        if (Eat('}')) return true;
        do {
          if (!SkipString() || !Eat(':') || !Skip(depth + 1)) return false;
        } while (Eat(','));
        return Eat('}');
      }
      case '[': {
        ++p_;
        if (Eat(']')) return true;
        do {
          if (!Skip(depth + 1)) return false;
        } while (Eat(','));
        return Eat(']');
      }
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: {
        int64_t ignored;
        return Number(ignored);
      }
    }
  }

  // The members of an object, each key handed to `member`, which must read or skip the value.
  template <class Member>
  bool Object(Member&& member) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    do {
      if (!String(key_) || !Eat(':') || !member(key_)) return false;
    } while (Eat(','));
    return Eat('}');
  }

  // A string member's value; any other kind of value is passed over and leaves `out` empty.
  bool StringOrSkip(std::string& out) {
    if (Peek() == '"') return String(out);
    out.clear();
    return Skip();
  }
  bool NumberOrSkip(int64_t& out) {
    char c = Peek();
    if (c == '-' || IsDigit(c)) return Number(out);
    out = 0;
    return Skip();
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Checked digits with an optional sign; clamps where the value leaves 64 bits.
  static int64_t Integral(const char* p, const char* end) {
    bool negative = *p == '-';
    if (negative) ++p;
    uint64_t value = 0;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; p != end; ++p) {
      auto digit = static_cast<uint64_t>(*p - '0');
      if (value > (limit - digit) / 10) {
        value = limit;
        break;
      }
      value = value * 10 + digit;
    }
    if (!negative) return static_cast<int64_t>(value);
    return value == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  }

  bool SkipString() {
    if (!Eat('"')) return false;
    while (p_ != end_) {
      char c = *p_++;
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (p_ == end_) return false;
        ++p_;
      }
    }
    return false;
  }

  bool Hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  bool Unicode(std::string& out) {
    unsigned code;
    if (!Hex4(code)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      unsigned low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return false;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::string key_;
};

void Clear(BulkIndexerResponseItem& item) {
  // Keeps the strings' storage: the same item is filled once per entry.
  item.Action.clear();
  item.Index.clear();
  item.DocumentID.clear();
  item.Result.clear();
  item.Version = item.SeqNo = item.PrimaryTerm = 0;
  item.Status = 0;
  item.Shards.Total = item.Shards.Successful = item.Shards.Failed = 0;
  item.Error.Type.clear();
  item.Error.Reason.clear();
  item.Error.Cause.Type.clear();
  item.Error.Cause.Reason.clear();
}

bool TypeAndReason(Scanner& in, std::string& type, std::string& reason,
                   const std::function<bool(Scanner&, const std::string&)>& other) {
  return in.Object([&](const std::string& key) {
    if (key == "type") return in.StringOrSkip(type);
    if (key == "reason") return in.StringOrSkip(reason);
    return other(in, key);
  });
}

bool ItemError(Scanner& in, BulkIndexerResponseItem& item) {
  if (in.Peek() != '{') return in.Skip();
  auto& cause = item.Error.Cause;
  return TypeAndReason(in, item.Error.Type, item.Error.Reason, [&](Scanner& s, const std::string& key) {
    if (key != "caused_by") return s.Skip();
    if (s.Peek() != '{') return s.Skip();
    return TypeAndReason(s, cause.Type, cause.Reason, [](Scanner& t, const std::string&) { return t.Skip(); });
  });
}

bool ItemBody(Scanner& in, BulkIndexerResponseItem& item) {
  if (in.Peek() != '{') return in.Skip();
  return in.Object([&](const std::string& key) {
    if (key == "_index") return in.StringOrSkip(item.Index);
    if (key == "_id") return in.StringOrSkip(item.DocumentID);
    if (key == "result") return in.StringOrSkip(item.Result);
    if (key == "_version") return in.NumberOrSkip(item.Version);
    if (key == "_seq_no") return in.NumberOrSkip(item.SeqNo);
    if (key == "_primary_term") return in.NumberOrSkip(item.PrimaryTerm);
    if (key == "status") {
      int64_t status = 0;
      if (!in.NumberOrSkip(status)) return false;
      item.Status = static_cast<int>(std::clamp<int64_t>(status, std::numeric_limits<int>::min(),
                                                         std::numeric_limits<int>::max()));
      return true;
    }
    if (key == "error") return ItemError(in, item);
    if (key == "_shards") {
      if (in.Peek() != '{') return in.Skip();
      return in.Object([&](const std::string& name) {
        if (name == "total") return in.NumberOrSkip(item.Shards.Total);
        if (name == "successful") return in.NumberOrSkip(item.Shards.Successful);
        if (name == "failed") return in.NumberOrSkip(item.Shards.Failed);
        return in.Skip();
      });
    }
    return in.Skip();
  });
}

const Error& Invalid() {
  static const Error error = Error::New("invalid JSON in bulk response");
  return error;
}

}  // namespace

Error ScanBulkResponse(std::string_view body, BulkIndexerResponse& head, const BulkItemVisitor& onItem) {
  Scanner in(body);
  BulkIndexerResponseItem item;
  Error itemError;
  if (in.Peek() != '{') return Invalid();
  bool ok = in.Object([&](const std::string& key) {
    if (key == "took") return in.NumberOrSkip(head.Took);
    if (key == "errors") {
      head.HasErrors = false;
      if (in.Literal("true")) head.HasErrors = true;
      else if (!in.Literal("false")) return in.Skip();
      return true;
    }
    if (key != "items") return in.Skip();
    if (in.Peek() != '[') return in.Skip();
    in.Eat('[');
    if (in.Eat(']')) return true;
    do {
      if (in.Peek() != '{') {
        itemError = Error::New("malformed item in bulk response");
        return false;
      }
      Clear(item);
      bool first = true;
      bool read = in.Object([&](const std::string& action) {
        if (!first) return in.Skip();  // one entry per item; further keys are not read
        first = false;
        item.Action = action;
        return ItemBody(in, item);
      });
      if (!read) return false;
      if (first) {
        itemError = Error::New("malformed item in bulk response");
        return false;
      }
      onItem(item);
    } while (in.Eat(','));
    return in.Eat(']');
  });
  if (itemError) return itemError;
  if (!ok || !in.AtEnd()) return Invalid();
  return {};
}

Error DecodeBulkResponse(const std::string& body, BulkIndexerResponse& out) {
  return ScanBulkResponse(body, out, [&](const BulkIndexerResponseItem& item) { out.Items.push_back(item); });
}

}  // namespace trovex::tvqutil

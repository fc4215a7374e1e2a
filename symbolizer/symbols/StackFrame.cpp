#include "StackFrame.h"

#include <charconv>

namespace symbols {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0.
size_t Utf8Length(std::string_view text, size_t i) {
  auto b = [&](size_t k) { return uint8_t(text[i + k]); };
  auto cont = [&](size_t k) { return i + k < text.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

template <class List, class Write>
void AppendList(std::string& out, const List& list, Write write) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : list) {
    if (!first) out.push_back(',');
    first = false;
    write(item);
  }
  out.push_back(']');
}

}  // namespace

void AppendDecimal(std::string& out, uint64_t value) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void AppendQuotedString(std::string& out, std::string_view text) {
  bool plain = true;
  for (char ch : text) {
    uint8_t c = uint8_t(ch);
    if (c < 0x20 || c > 0x7F || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  out.push_back('"');
  if (plain) {
    out.append(text);
    out.push_back('"');
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size();) {
    uint8_t c = uint8_t(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      ++i;
    } else if (c < 0x80) {
      out.push_back(char(c));
      ++i;
    } else if (size_t n = Utf8Length(text, i); n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out.push_back('"');
}

std::string StackFrame::MarshalJSON() const {
  thread_local std::string scratch;
  scratch.clear();
  scratch.reserve(1024);
  scratch += "{\"kds.version\":\"";
  scratch += kKdsVersion;
  scratch += "\",\"Stackframe.file.name\":";
  auto quoted = [](const std::string& s) { AppendQuotedString(scratch, s); };
  AppendList(scratch, FileName, quoted);
  scratch += ",\"Stackframe.function.name\":";
  AppendList(scratch, FunctionName, quoted);
  scratch += ",\"Stackframe.line.number\":";
  AppendList(scratch, LineNumber, [](uint32_t n) { AppendDecimal(scratch, n); });
  scratch += "}\n";
  return std::string(scratch);
}

}  // namespace symbols

#include "Types.h"

#include <re2/re2.h>

#include "Tags.h"

namespace kelvara {

namespace detail {

TypeInfo Scalar(TypeKind kind, int bits, const char* name) {
  TypeInfo t;
  t.kind = kind;
  t.bits = bits;
  t.name = name;
  if (bits) t.name += std::to_string(bits);
  return t;
}

}  // namespace detail

bool FieldInfo::isPublic() const { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

std::string FieldInfo::lookup(const std::string& key) const {
  const std::string& t = tag;
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && t[i] == ' ') ++i;
    size_t start = i;
    while (i < t.size() && t[i] > ' ' && t[i] != ':' && t[i] != '"' && t[i] != 0x7f) ++i;
    if (i == start || i + 1 >= t.size() || t[i] != ':' || t[i + 1] != '"') break;
    std::string k = t.substr(start, i - start);
    i += 2;
    std::string value;
    while (i < t.size() && t[i] != '"') {
      if (t[i] == '\\' && i + 1 < t.size()) ++i;
      value.push_back(t[i++]);
    }
    if (i >= t.size()) break;
    ++i;
    if (k == key) return value;
  }
  return {};
}

void parseTags(const std::string& text, std::string& name, tagOptions& opts) {
  opts = tagOptions();
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t at = text.find(',', start);
    std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (first) {
      name = piece;
      first = false;
    } else if (piece == "inline" || piece == "squash") {
      opts.squash = true;
    } else if (piece == "ignore") {
      opts.ignore = true;
    } else if (piece == "merge") {
      opts.cfgHandling = handleMerge;
    } else if (piece == "replace") {
      opts.cfgHandling = handleReplace;
    } else if (piece == "append") {
      opts.cfgHandling = handleAppend;
    } else if (piece == "prepend") {
      opts.cfgHandling = handlePrepend;
    }
    if (at == std::string::npos) break;
    start = at + 1;
  }
}

std::string fieldName(const std::string& tagName, const std::string& structName) {
  if (!tagName.empty()) return tagName;
  std::string out = structName;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Err Regexp::Compile(const std::string& pattern, Regexp& out) {
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_shared<RE2>(pattern, o);
  if (!re->ok()) return MakeError("error parsing regexp: " + re->error() + ": `" + pattern + "`");
  out.source_ = pattern;
  out.re_ = re;
  return nullptr;
}

bool Regexp::MatchString(const std::string& text) const {
  if (!re_) return false;
  return RE2::PartialMatch(text, *static_cast<const RE2*>(re_.get()));
}

}  // namespace kelvara

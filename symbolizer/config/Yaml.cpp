#include "Yaml.h"

#include <yaml-cpp/yaml.h>

#include "Internal.h"
#include "Strconv.h"
#include "Types.h"

namespace kelvara::yaml {
namespace {

constexpr int kMaxDepth = 512;

bool IsFloatStyle(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  auto digits = [&] {
    size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > b;
  };
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// YAML 1.1 resolution of a plain scalar.
Any Resolve(const std::string& s) {
  static const char* const trues[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const char* const falses[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Any();
  for (const char* t : trues)
    if (s == t) return Any(true);
  for (const char* f : falses)
    if (s == f) return Any(false);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Any(std::nan(""));
  for (const char* inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})
    if (s == inf) return Any(HUGE_VAL);
  for (const char* inf : {"-.inf", "-.Inf", "-.INF"})
    if (s == inf) return Any(-HUGE_VAL);
  char first = s[0];
  if (!((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.')) return Any(s);
  std::string plain;
  for (char c : s)
    if (c != '_') plain.push_back(c);
  {
    int64_t i = 0;
    if (!strconv::ParseInt(plain, i)) return Any(i);
    uint64_t u = 0;
    if (!strconv::ParseUint(plain, u)) return Any(u);
  }
  double d = 0;
  if (IsFloatStyle(plain) && !strconv::ParseFloat(plain, d)) return Any(d);
  return Any(s);
}

bool IsText(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  return tag == "!" || tag == "tag:yaml.org,2002:str";
}

Err Convert(const YAML::Node& n, const Options& opts, int depth, Any& out);

Err MergeInto(const YAML::Node& n, const Options& opts, int depth, Any::Dict& dict) {
  for (auto it = n.begin(); it != n.end(); ++it) {
    YAML::Node k = it->first;
    if (k.IsScalar() && !IsText(k) && k.Scalar() == "<<") continue;
    Any key;
    if (!k.IsScalar()) return raiseKeyInvalidTypeMerge(Config::New(), "map[interface {}]interface {}");
    key = IsText(k) ? Any(k.Scalar()) : Resolve(k.Scalar());
    if (key.v.index() != 5) {
      auto c = Config::New();
      c->metadata = opts.meta;
      return raiseKeyInvalidTypeMerge(c, "map[interface {}]interface {}");
    }
    Any v;
    YAML::Node value = it->second;
    if (Err e = Convert(value, opts, depth + 1, v)) return e;
    dict[std::get<std::string>(key.v)] = std::move(v);
  }
  return nullptr;
}

Err ConvertMap(const YAML::Node& n, const Options& opts, int depth, Any& out) {
  Any::Dict dict;
  // Merge keys lay their mappings under the explicit entries.
  for (auto it = n.begin(); it != n.end(); ++it) {
    YAML::Node k = it->first;
    if (!(k.IsScalar() && !IsText(k) && k.Scalar() == "<<")) continue;
    YAML::Node src = it->second;
    std::vector<YAML::Node> maps;
    if (src.IsMap()) maps.push_back(src);
    else if (src.IsSequence())
      for (const auto& m : src) maps.push_back(m);
    for (auto m = maps.rbegin(); m != maps.rend(); ++m) {
      if (!m->IsMap()) return MakeError("map merge requires map or sequence of maps as the value");
      if (Err e = MergeInto(*m, opts, depth + 1, dict)) return e;
    }
  }
  if (Err e = MergeInto(n, opts, depth, dict)) return e;
  out = std::move(dict);
  return nullptr;
}

Err Convert(const YAML::Node& n, const Options& opts, int depth, Any& out) {
  if (depth > kMaxDepth) return MakeError("yaml: exceeded max depth of " + std::to_string(kMaxDepth));
  switch (n.Type()) {
    case YAML::NodeType::Scalar: out = IsText(n) ? Any(n.Scalar()) : Resolve(n.Scalar()); return nullptr;
    case YAML::NodeType::Sequence: {
      Any::List list;
      for (const auto& e : n) {
        Any v;
        if (Err err = Convert(e, opts, depth + 1, v)) return err;
        list.push_back(std::move(v));
      }
      out = std::move(list);
      return nullptr;
    }
    case YAML::NodeType::Map: return ConvertMap(n, opts, depth, out);
    default: out = Any(); return nullptr;
  }
}

}  // namespace

Err NewConfig(const std::string& bytes, const OptionList& opts, ConfigPtr& out) {
  out.reset();
  Options o = makeOptions(opts);
  Any value;
  try {
    YAML::Node root = YAML::Load(bytes);
    if (Err e = Convert(root, o, 0, value)) return e;
  } catch (const YAML::Exception& e) {
    return MakeError(e.what());
  }
  return NewFrom(value, opts, out);
}

}  // namespace kelvara::yaml

#pragma once

#include <string>

#include "Config.h"
#include "Options.h"
#include "Strconv.h"
#include "Yaml.h"

// Compact text of a plain value, keys sorted, for comparing trees in tests.
inline std::string Render(const kelvara::Any& a) {
  using kelvara::Any;
  switch (a.v.index()) {
    case 0: return "null";
    case 1: return std::get<bool>(a.v) ? "true" : "false";
    case 2: return std::to_string(std::get<int64_t>(a.v)) + "i";
    case 3: return std::to_string(std::get<uint64_t>(a.v));
    case 4: return kelvara::strconv::FormatFloat(std::get<double>(a.v)) + "f";
    case 5: return "\"" + std::get<std::string>(a.v) + "\"";
    case 6: {
      std::string out = "[";
      for (const auto& e : std::get<Any::List>(a.v)) out += (out.size() > 1 ? "," : "") + Render(e);
      return out + "]";
    }
    default: {
      std::string out = "{";
      for (const auto& [k, v] : std::get<Any::Dict>(a.v)) out += (out.size() > 1 ? "," : "") + k + ":" + Render(v);
      return out + "}";
    }
  }
}

inline std::string Render(const kelvara::ConfigPtr& c, const kelvara::OptionList& opts = {}) {
  kelvara::Options o = kelvara::makeOptions(opts);
  kelvara::Any a;
  if (kelvara::Err e = kelvara::Value::newSub(c)->reify(o, a)) return "error: " + e->Text();
  return Render(a);
}

inline kelvara::ConfigPtr Yaml(const std::string& text, const kelvara::OptionList& opts = {kelvara::PathSep(".")}) {
  kelvara::ConfigPtr c;
  kelvara::Err e = kelvara::yaml::NewConfig(text, opts, c);
  return e ? nullptr : c;
}

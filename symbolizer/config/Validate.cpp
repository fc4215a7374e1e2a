#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "Strconv.h"
#include "TypedInternal.h"

namespace kelvara {
namespace {

TypedRef Reach(TypedRef v) {
  while (v.p && v.t->kind == TypeKind::Pointer) v = TypedRef{v.t->elem, v.t->deref(v.p)};
  return v;
}

bool Absent(TypedRef v) { return !v.p; }

Err validateNonEmptyWithAllowNil(TypedRef v, bool allowNil) {
  if (!v.t) return nullptr;
  switch (v.t->kind) {
    case TypeKind::String:
      if (v.p && !v.t->distinct && readString(v.p).empty()) return ReasonStringNotSet;
      return nullptr;
    case TypeKind::Regexp:
      if (v.p && static_cast<const Regexp*>(v.p)->String().empty()) return ReasonRegexNotSet;
      return nullptr;
    case TypeKind::Map:
    case TypeKind::List:
      if (!v.p) return allowNil ? nullptr : ReasonRequiredMissing;
      if (v.t->size(v.p) == 0) return v.t->kind == TypeKind::Map ? ReasonEmptyMap : ReasonEmptyArray;
      return nullptr;
    case TypeKind::Array:
      if (v.t->length == 0) return ReasonEmptyArray;
      return nullptr;
    default: return nullptr;
  }
}

// 1: zero, 0: not zero, -1: no number
int NumberIsZero(TypedRef v) {
  v = Reach(v);
  if (!v.p) return -1;
  switch (v.t->kind) {
    case TypeKind::Duration: return readDuration(v.p) == 0;
    case TypeKind::Int: return readInt(v.t, v.p) == 0;
    case TypeKind::Uint: return readUint(v.t, v.p) == 0;
    case TypeKind::Float: return readFloat(v.t, v.p) == 0;
    default: return -1;
  }
}

Err validateNonZero(TypedRef v, const std::string&) {
  if (Absent(v)) return nullptr;
  if (v.t->kind == TypeKind::Duration) return readDuration(v.p) == 0 ? ReasonZeroValue : nullptr;
  int z = NumberIsZero(v);
  if (z == 1) return ReasonZeroValue;
  if (z == 0) return nullptr;
  return validateNonEmptyWithAllowNil(v, true);
}

Err validatePositive(TypedRef v, const std::string&) {
  if (Absent(v)) return nullptr;
  switch (v.t->kind) {
    case TypeKind::Duration: return readDuration(v.p) < 0 ? ReasonNegativeValue : nullptr;
    case TypeKind::Int: return readInt(v.t, v.p) < 0 ? ReasonNegativeValue : nullptr;
    case TypeKind::Float: {
      double f = readFloat(v.t, v.p);
      return (f < 0 || std::isnan(f)) ? ReasonNegativeValue : nullptr;
    }
    default: return nullptr;
  }
}

Err Bound(TypedRef v, const std::string& param, bool isMin) {
  if (Absent(v)) return nullptr;
  const char* op = isMin ? ">=" : "<=";
  auto fail = [&](const char* what) { return MakeError(std::string("requires ") + what + " " + op + " " + param); };
  switch (v.t->kind) {
    case TypeKind::Duration: {
      int64_t p = 0;
      if (Err e = param2Duration(param, p)) return e;
      int64_t d = readDuration(v.p);
      return (isMin ? d < p : d > p) ? fail("duration") : nullptr;
    }
    case TypeKind::Int: {
      int64_t p = 0;
      if (Err e = strconv::ParseInt(param, p)) return e;
      int64_t x = readInt(v.t, v.p);
      return (isMin ? x < p : x > p) ? fail("value") : nullptr;
    }
    case TypeKind::Uint: {
      uint64_t p = 0;
      if (Err e = strconv::ParseUint(param, p)) return e;
      uint64_t x = readUint(v.t, v.p);
      return (isMin ? x < p : x > p) ? fail("value") : nullptr;
    }
    case TypeKind::Float: {
      double p = 0;
      if (Err e = strconv::ParseFloat(param, p)) return e;
      double x = readFloat(v.t, v.p);
      return (std::isnan(x) || (isMin ? x < p : x > p)) ? fail("value") : nullptr;
    }
    default: return nullptr;
  }
}

Err validateMin(TypedRef v, const std::string& param) { return Bound(v, param, true); }
Err validateMax(TypedRef v, const std::string& param) { return Bound(v, param, false); }

Err validateRequired(TypedRef v, const std::string&) {
  if (Absent(v)) return ReasonRequiredMissing;
  if (v.t->kind == TypeKind::Pointer) return v.t->deref(v.p) ? nullptr : ReasonRequiredMissing;
  int z = NumberIsZero(v);
  if (z == 1) return ReasonRequiredMissing;
  if (z == 0) return nullptr;
  return validateNonEmptyWithAllowNil(v, false);
}

using validatorRegistry = std::map<std::string, ValidatorCallback>;

void initRegisterValidator(validatorRegistry& r, const std::string& name, ValidatorCallback cb) {
  if (!r.emplace(name, std::move(cb)).second) {
    std::fprintf(stderr, "Duplicate validator: %s\n", name.c_str());
    std::abort();
  }
}

// Filled with the built-in validators before its first use.
validatorRegistry& Registry() {
  static validatorRegistry r = [] {
    validatorRegistry b;
    initRegisterValidator(b, "nonzero", validateNonZero);
    initRegisterValidator(b, "positive", validatePositive);
    initRegisterValidator(b, "min", validateMin);
    initRegisterValidator(b, "max", validateMax);
    initRegisterValidator(b, "required", validateRequired);
    return b;
  }();
  return r;
}

std::string TrimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

Err RegisterValidator(const std::string& name, ValidatorCallback cb) {
  auto& r = Registry();
  if (r.count(name)) return ReasonValidatorRegistered;
  r.emplace(name, std::move(cb));
  return nullptr;
}

Err parseValidatorTags(const std::string& text, std::vector<validatorTag>& out) {
  out.clear();
  if (text.empty()) return nullptr;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(',', start);
    std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
    size_t eq = piece.find('=');
    validatorTag t;
    t.name = TrimSpace(piece.substr(0, eq));
    if (eq != std::string::npos) t.param = TrimSpace(piece.substr(eq + 1));
    auto it = Registry().find(t.name);
    if (it == Registry().end()) {
      out.clear();
      return MakeError("unknown validator '" + t.name + "'");
    }
    t.cb = it->second;
    out.push_back(std::move(t));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return nullptr;
}

Err param2Duration(const std::string& text, int64_t& out) {
  Err e = strconv::ParseDuration(text, out);
  if (!e) return nullptr;
  double secs = 0;
  if (!strconv::ParseFloat(text, secs)) {
    out = static_cast<int64_t>(secs * 1e9);
    return nullptr;
  }
  return e;
}

Err runValidators(TypedRef value, const std::vector<validatorTag>& validators) {
  for (const auto& v : validators)
    if (Err e = v.cb(value, v.param)) return e;
  return nullptr;
}

Err tryValidate(TypedRef value) {
  value = Reach(value);
  if (!value.p || !value.t->validate) return nullptr;
  return value.t->validate(value.p);
}

Err accessField(TypedRef record, size_t index, Options& opts, std::optional<Options>& holder,
                resolvedField& out, bool& skip) {
  const FieldInfo& f = record.t->fields[index];
  skip = true;
  if (!f.isPublic()) return nullptr;
  std::string tagName;
  parseTags(f.lookup(opts.tag), tagName, out.tag);
  if (out.tag.ignore) return nullptr;
  skip = false;
  out.options = &opts;
  if (out.tag.cfgHandling != opts.configValueHandling) {
    holder.emplace(opts);
    holder->configValueHandling = out.tag.cfgHandling;
    out.options = &*holder;
  }
  if (Err e = parseValidatorTags(f.lookup(opts.validatorTag), out.validators)) return raiseCritical(e, "");
  out.name = fieldName(tagName, f.name);
  out.info = &f;
  out.value = TypedRef{f.type, f.access(f, record.p)};
  return nullptr;
}

namespace {
constexpr int kMaxValidateDepth = 64;

Err Recursive(TypedRef value, Options& opts, const std::vector<validatorTag>& validators, bool unset,
              int depth) {
  TypedRef seen = value;
  if (unset && value.p && (value.t->kind == TypeKind::List || value.t->kind == TypeKind::Map) && value.t->size(value.p) == 0)
    seen.p = nullptr;
  if (Err e = runValidators(seen, validators)) return e;
  TypedRef v = Reach(value);
  if (!v.p || depth > kMaxValidateDepth) return nullptr;
  switch (v.t->kind) {
    case TypeKind::List:
    case TypeKind::Array:
      for (size_t i = 0, n = v.t->size(v.p); i < n; ++i)
        if (Err e = Recursive(TypedRef{v.t->elem, v.t->at(v.p, i)}, opts, {}, unset, depth + 1)) return e;
      break;
    case TypeKind::Map:
      if (v.t->each) {
        struct W {
          Options& opts;
          const TypeInfo* elem;
          bool unset;
          int depth;
          Err err;
        } w{opts, v.t->elem, unset, depth, nullptr};
        v.t->each(
            v.p,
            [](void* c, const std::string&, void* val) {
              auto& wk = *static_cast<W*>(c);
              if (!wk.err) wk.err = Recursive(TypedRef{wk.elem, val}, wk.opts, {}, wk.unset, wk.depth + 1);
            },
            &w);
        if (w.err) return w.err;
      }
      break;
    case TypeKind::Record:
      for (size_t i = 0; i < v.t->fields.size(); ++i) {
        std::optional<Options> holder;
        resolvedField rf;
        bool skip = false;
        if (Err e = accessField(v, i, opts, holder, rf, skip)) return e;
        if (skip) continue;
        if (Err e = Recursive(rf.value, *rf.options, rf.validators, unset, depth + 1)) return e;
      }
      break;
    default: break;
  }
  return tryValidate(value);
}

}  // namespace

Err tryRecursiveValidate(TypedRef value, Options& opts, const std::vector<validatorTag>& validators,
                         bool unset) {
  return Recursive(value, opts, validators, unset, 0);
}

}  // namespace kelvara

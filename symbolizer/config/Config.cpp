#include "Config.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "Internal.h"
#include "Strconv.h"

namespace kelvara {

std::string Context::path(const std::string& sep) const {
  if (field.empty()) return {};
  if (auto p = parent.lock()) {
    std::string pp = p->ctx.path(sep);
    if (!pp.empty()) return pp + sep + field;
  }
  return field;
}

std::string Context::pathOf(const std::string& name, const std::string& sep) const {
  std::string own = path(sep);
  return own.empty() ? name : own + sep + name;
}

namespace {

ValuePtr Make(ValueKind k, Context ctx, MetaPtr meta);

std::atomic<int32_t> dynCounter{0};

}  // namespace

struct ValueAccess {
  static ValuePtr make(ValueKind k, Context ctx, MetaPtr meta) {
    auto v = std::make_shared<Value>();
    v->kind_ = k;
    v->ctx_ = std::move(ctx);
    v->meta_ = std::move(meta);
    return v;
  }
};

namespace {
ValuePtr Make(ValueKind k, Context ctx, MetaPtr meta) { return ValueAccess::make(k, std::move(ctx), std::move(meta)); }
}  // namespace

ValuePtr Value::newNil(Context ctx, MetaPtr meta) { return Make(ValueKind::Nil, std::move(ctx), std::move(meta)); }
ValuePtr Value::newBool(Context ctx, MetaPtr meta, bool b) {
  auto v = Make(ValueKind::Bool, std::move(ctx), std::move(meta));
  v->b_ = b;
  return v;
}
ValuePtr Value::newInt(Context ctx, MetaPtr meta, int64_t i) {
  auto v = Make(ValueKind::Int, std::move(ctx), std::move(meta));
  v->i_ = i;
  return v;
}
ValuePtr Value::newUint(Context ctx, MetaPtr meta, uint64_t u) {
  auto v = Make(ValueKind::Uint, std::move(ctx), std::move(meta));
  v->u_ = u;
  return v;
}
ValuePtr Value::newFloat(Context ctx, MetaPtr meta, double f) {
  auto v = Make(ValueKind::Float, std::move(ctx), std::move(meta));
  v->f_ = f;
  return v;
}
ValuePtr Value::newString(Context ctx, MetaPtr meta, std::string s) {
  auto v = Make(ValueKind::String, std::move(ctx), std::move(meta));
  v->s_ = std::move(s);
  return v;
}
ValuePtr Value::newSub(ConfigPtr c) {
  auto v = Make(ValueKind::Sub, {}, nullptr);
  v->c_ = std::move(c);
  return v;
}
ValuePtr Value::newDyn(Context ctx, MetaPtr meta, std::shared_ptr<const DynValue> dyn) {
  auto v = Make(ValueKind::Dynamic, std::move(ctx), std::move(meta));
  v->dyn_ = std::move(dyn);
  int32_t n = ++dynCounter;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%8llX-%4X-%p", static_cast<unsigned long long>(std::time(nullptr)),
                static_cast<unsigned>(n), static_cast<void*>(v.get()));
  v->s_ = buf;
  return v;
}

const Context& Value::GetContext() const { return kind_ == ValueKind::Sub ? c_->ctx : ctx_; }

void Value::SetContext(Context ctx) {
  if (kind_ == ValueKind::Sub) {
    if (!c_->ctx.parent.lock()) c_->ctx = std::move(ctx);
    return;
  }
  ctx_ = std::move(ctx);
}

MetaPtr Value::meta() const { return kind_ == ValueKind::Sub ? c_->metadata : meta_; }

void Value::setMeta(MetaPtr m) {
  if (kind_ == ValueKind::Sub) c_->metadata = std::move(m);
  else meta_ = std::move(m);
}

Err Value::resolve(Options& opts, ValuePtr& out) {
  if (kind_ != ValueKind::Dynamic) {
    out = shared_from_this();
    return nullptr;
  }
  return opts.parsed->cachedValue(
      s_, [&](ValuePtr& v) { return dyn_->getValue(ctx_, meta_, opts, v); }, out);
}

#define KELVARA_DELEGATE(call)           \
  if (kind_ == ValueKind::Dynamic) {     \
    ValuePtr r;                          \
    if (Err e = resolve(opts, r)) return e; \
    if (!r) return ReasonMissingField;   \
    return r->call;                      \
  }

Err Value::Len(Options& opts, int64_t& out) {
  out = 0;
  KELVARA_DELEGATE(Len(opts, out));
  switch (kind_) {
    case ValueKind::Nil: out = 0; break;
    case ValueKind::Sub: out = c_->fields->a ? static_cast<int64_t>(c_->fields->a->size()) : 1; break;
    default: out = 1;
  }
  return nullptr;
}

Err Value::typ(Options& opts, TypeName& out) {
  KELVARA_DELEGATE(typ(opts, out));
  switch (kind_) {
    case ValueKind::Nil: out = {"any", NativeType::Config}; break;
    case ValueKind::Bool: out = {"bool", NativeType::Bool}; break;
    case ValueKind::Int: out = {"int", NativeType::Int}; break;
    case ValueKind::Uint: out = {"uint", NativeType::Uint}; break;
    case ValueKind::Float: out = {"float", NativeType::Float}; break;
    case ValueKind::String: out = {"string", NativeType::String}; break;
    default: out = {"object", NativeType::Config};
  }
  return nullptr;
}

Err Value::toBool(Options& opts, bool& out) {
  out = false;
  KELVARA_DELEGATE(toBool(opts, out));
  if (kind_ == ValueKind::Bool) {
    out = b_;
    return nullptr;
  }
  if (kind_ == ValueKind::String) {
    bool b = false;
    if (Err e = strconv::ParseBool(s_, b)) return e;
    out = b;
    return nullptr;
  }
  return ReasonTypeMismatch;
}

Err Value::toString(Options& opts, std::string& out) {
  out.clear();
  KELVARA_DELEGATE(toString(opts, out));
  switch (kind_) {
    case ValueKind::Nil: out = "null"; return nullptr;
    case ValueKind::Bool: out = b_ ? "true" : "false"; return nullptr;
    case ValueKind::Int: out = strconv::FormatInt(i_); return nullptr;
    case ValueKind::Uint: out = strconv::FormatUint(u_); return nullptr;
    case ValueKind::Float: out = strconv::FormatFloat(f_); return nullptr;
    case ValueKind::String: out = s_; return nullptr;
    default: return ReasonTypeMismatch;
  }
}

Err Value::toInt(Options& opts, int64_t& out) {
  out = 0;
  KELVARA_DELEGATE(toInt(opts, out));
  switch (kind_) {
    case ValueKind::Int: out = i_; return nullptr;
    case ValueKind::Uint:
      if (u_ > static_cast<uint64_t>(INT64_MAX)) return ReasonIntegerOverflow;
      out = static_cast<int64_t>(u_);
      return nullptr;
    case ValueKind::Float:
      if (std::isnan(f_) || f_ < -9223372036854775808.0 || f_ >= 9223372036854775808.0)
        return ReasonIntegerOverflow;
      out = static_cast<int64_t>(f_);
      return nullptr;
    case ValueKind::String: {
      int64_t v = 0;
      if (Err e = strconv::ParseInt(s_, v)) return e;
      out = v;
      return nullptr;
    }
    default: return ReasonTypeMismatch;
  }
}

Err Value::toUint(Options& opts, uint64_t& out) {
  out = 0;
  KELVARA_DELEGATE(toUint(opts, out));
  switch (kind_) {
    case ValueKind::Int:
      if (i_ < 0) return ReasonNegativeValue;
      out = static_cast<uint64_t>(i_);
      return nullptr;
    case ValueKind::Uint: out = u_; return nullptr;
    case ValueKind::Float:
      if (std::isnan(f_)) return ReasonIntegerOverflow;
      if (f_ < 0) return ReasonNegativeValue;
      if (f_ >= 18446744073709551616.0) return ReasonIntegerOverflow;
      out = static_cast<uint64_t>(f_);
      return nullptr;
    case ValueKind::String: {
      uint64_t v = 0;
      if (Err e = strconv::ParseUint(s_, v)) return e;
      out = v;
      return nullptr;
    }
    default: return ReasonTypeMismatch;
  }
}

Err Value::toFloat(Options& opts, double& out) {
  out = 0;
  KELVARA_DELEGATE(toFloat(opts, out));
  switch (kind_) {
    case ValueKind::Int: out = static_cast<double>(i_); return nullptr;
    case ValueKind::Uint: out = static_cast<double>(u_); return nullptr;
    case ValueKind::Float: out = f_; return nullptr;
    case ValueKind::String: {
      double v = 0;
      if (Err e = strconv::ParseFloat(s_, v)) return e;
      out = v;
      return nullptr;
    }
    default: return ReasonTypeMismatch;
  }
}

Err Value::toConfig(Options& opts, ConfigPtr& out) {
  out.reset();
  KELVARA_DELEGATE(toConfig(opts, out));
  if (kind_ == ValueKind::Sub) {
    out = c_;
    return nullptr;
  }
  if (kind_ == ValueKind::Nil) {
    out = Config::New();
    out->ctx = ctx_;
    return nullptr;
  }
  return ReasonTypeMismatch;
}

Err Value::reify(Options& opts, Any& out) {
  out = Any();
  KELVARA_DELEGATE(reify(opts, out));
  switch (kind_) {
    case ValueKind::Nil: return nullptr;
    case ValueKind::Bool: out = b_; return nullptr;
    case ValueKind::Int: out = i_; return nullptr;
    case ValueKind::Uint: out = u_; return nullptr;
    case ValueKind::Float: out = f_; return nullptr;
    case ValueKind::String: out = s_; return nullptr;
    default: break;
  }
  const Fields& f = *c_->fields;
  size_t n = f.d ? f.d->size() : 0, m = f.a ? f.a->size() : 0;
  ActiveFieldsScope scope(opts);
  auto one = [&](const ValuePtr& v, Any& dst) {
    opts.activeFields = newFieldSet(scope.saved());
    return v->reify(opts, dst);
  };
  if (n == 0) {
    if (!f.a) return nullptr;
    Any::List list(m);
    for (size_t i = 0; i < m; ++i)
      if (Err e = one((*f.a)[i], list[i])) return e;
    out = std::move(list);
    return nullptr;
  }
  Any::Dict dict;
  for (const auto& [k, v] : *f.d)
    if (Err e = one(v, dict[k])) return e;
  for (size_t i = 0; i < m; ++i)
    if (Err e = one((*f.a)[i], dict[std::to_string(i)])) return e;
  out = std::move(dict);
  return nullptr;
}
#undef KELVARA_DELEGATE

ValuePtr Value::cpy(Context ctx) const {
  switch (kind_) {
    case ValueKind::Nil: return newNil(std::move(ctx), meta_);
    case ValueKind::Bool: return newBool(std::move(ctx), meta_, b_);
    case ValueKind::Int: return newInt(std::move(ctx), meta_, i_);
    case ValueKind::Uint: return newUint(std::move(ctx), meta_, u_);
    case ValueKind::Float: return newFloat(std::move(ctx), meta_, f_);
    case ValueKind::String: return newString(std::move(ctx), meta_, s_);
    case ValueKind::Dynamic: return newDyn(std::move(ctx), meta_, dyn_);
    case ValueKind::Sub: break;
  }
  auto n = Config::New();
  n->ctx = std::move(ctx);
  n->metadata = c_->metadata;
  const Fields& f = *c_->fields;
  if (f.d) {
    auto& d = n->fields->d.emplace();
    d.reserve(f.d->size());
    for (const auto& [k, v] : *f.d) d[k] = v->cpy(Context{n, v->GetContext().field});
  }
  if (f.a) {
    auto& a = n->fields->a.emplace();
    a.reserve(f.a->size());
    for (size_t i = 0; i < f.a->size(); ++i)
      setAt(n, i, (*f.a)[i]->cpy(Context{n, (*f.a)[i]->GetContext().field}));
  }
  return newSub(n);
}

ConfigPtr Config::New() { return std::make_shared<Config>(); }

ValuePtr Config::entry(const std::string& key) const {
  if (!fields->d) return nullptr;
  auto it = fields->d->find(key);
  return it == fields->d->end() ? nullptr : it->second;
}

void setAt(const ConfigPtr& parent, size_t idx, ValuePtr v) {
  auto& a = parent->fields->a ? *parent->fields->a : parent->fields->a.emplace();
  while (a.size() <= idx) a.push_back(Value::newNil(Context{parent, std::to_string(a.size())}, nullptr));
  a[idx] = std::move(v);
}

void append(const ConfigPtr& parent, const std::vector<ValuePtr>& values) {
  for (const auto& v : values) {
    size_t at = parent->arraySize();
    setAt(parent, at, v->cpy(Context{parent, std::to_string(at)}));
  }
}

ConfigPtr cfgRoot(ConfigPtr c) {
  while (c) {
    auto p = c->ctx.parent.lock();
    if (!p) break;
    c = p;
  }
  return c;
}

Err Config::getField(const std::string& name, int idx, Options& opts, ValuePtr& out) {
  cfgPath p = parsePathIdx(name, idx, opts);
  auto self = shared_from_this();
  if (Err e = p.GetValue(opts, self, out)) return e;
  if (!out) return raiseMissing(self, p.String());
  return nullptr;
}

Err Config::Has(const std::string& name, int idx, bool& out, const OptionList& opts) {
  Options o = makeOptions(opts);
  return parsePathIdx(name, idx, o).Has(o, shared_from_this(), out);
}

Err Config::String(const std::string& name, int idx, std::string& out, const OptionList& opts) {
  Options o = makeOptions(opts);
  ValuePtr v;
  if (Err e = getField(name, idx, o, v)) return e;
  if (Err e = v->toString(o, out)) return raiseConversion(o, v, e, "string");
  return nullptr;
}

Err Config::Uint(const std::string& name, int idx, uint64_t& out, const OptionList& opts) {
  Options o = makeOptions(opts);
  ValuePtr v;
  if (Err e = getField(name, idx, o, v)) return e;
  if (Err e = v->toUint(o, out)) return raiseConversion(o, v, e, "uint");
  return nullptr;
}

Err Config::Child(const std::string& name, int idx, ConfigPtr& out, const OptionList& opts) {
  Options o = makeOptions(opts);
  ValuePtr v;
  if (Err e = getField(name, idx, o, v)) return e;
  if (Err e = v->toConfig(o, out)) return raiseConversion(o, v, e, "object");
  return nullptr;
}

Err Config::setField(const std::string& name, int idx, ValuePtr v, const OptionList& opts) {
  Options o = makeOptions(opts);
  if (Err e = parsePathIdx(name, idx, o).SetValue(o, shared_from_this(), v)) return e;
  if (o.meta) v->setMeta(o.meta);
  return nullptr;
}

Err Config::SetChild(const std::string& name, int idx, ConfigPtr c, const OptionList& opts) {
  return setField(name, idx, Value::newSub(std::move(c)), opts);
}

Err Config::SetString(const std::string& name, int idx, std::string s, const OptionList& opts) {
  return setField(name, idx, Value::newString({}, nullptr, std::move(s)), opts);
}

// Situation errors.

std::string pathInside(const ConfigPtr& cfg, const std::string& name) {
  return cfg ? cfg->ctx.pathOf(name, ".") : name;
}

namespace {

std::string KindName(Options& opts, const ValuePtr& v) {
  TypeName t;
  if (!v || v->typ(opts, t)) return {};
  return t.name;
}

Err CriticalAt(Err reason, const MetaPtr& meta, const std::string& message, const std::string& path) {
  return raiseCritical(reason, messagePath(reason, meta, message, path));
}

}  // namespace

Err raiseDuplicateKey(const ConfigPtr& cfg, const std::string& name) {
  return raisePathErr(ReasonDuplicateKey, cfg->metadata, "", pathInside(cfg, name));
}

Err raiseMissing(const ConfigPtr& cfg, const std::string& name) {
  return raisePathErr(ReasonMissingField, cfg->metadata, "", pathInside(cfg, name));
}

Err raiseMissingMsg(const ConfigPtr& cfg, const std::string& name, const std::string& message) {
  return raisePathErr(ReasonMissingField, cfg->metadata, message, pathInside(cfg, name));
}

Err raiseInvalidTopLevelType(const std::string& typeName, const MetaPtr& meta) {
  return raiseErr(ReasonTypeMismatch,
                  messageMeta("type '" + typeName +
                                  "' is not supported on top level of config, only dictionary or list",
                              meta));
}

Err raiseKeyInvalidTypeUnpack(const std::string& typeName, const ConfigPtr& cfg) {
  return CriticalAt(ReasonKeyNotString, cfg->metadata,
                    "string key required when unpacking into '" + typeName + "'", cfg->ctx.path("."));
}

Err raiseKeyInvalidTypeMerge(const ConfigPtr& cfg, const std::string& typeName) {
  return CriticalAt(ReasonKeyNotString, cfg->metadata,
                    "string key required when merging into '" + typeName + "'", cfg->ctx.path("."));
}

Err raiseSquashNeedsObject(const ConfigPtr& cfg, const Options& opts, const std::string& field,
                           const std::string& typeName) {
  return CriticalAt(ReasonTypeMismatch, opts.meta,
                    "require map or struct when squash merging '" + field + "' (" + typeName + ")",
                    cfg->ctx.path("."));
}

Err raiseInlineNeedsObject(const ConfigPtr& cfg, const std::string& field, const std::string& typeName) {
  return CriticalAt(ReasonTypeMismatch, cfg->metadata,
                    "require map or struct when inling '" + field + "' (" + typeName + ")",
                    cfg->ctx.path("."));
}

Err raiseUnsupportedInputType(const Context& ctx, const MetaPtr& meta, const std::string& typeName,
                              const std::string& literal) {
  return CriticalAt(ReasonTypeMismatch, meta,
                    "unspported input type (" + typeName + ") with value '" + literal + "'", ctx.path("."));
}

Err raiseNoParse(const Context& ctx, const MetaPtr& meta) {
  return raisePathErr(ReasonParsingDisabled, meta, "", ctx.path("."));
}

Err raiseToTypeNotSupported(Options& opts, const ValuePtr& v, const std::string& typeName) {
  return CriticalAt(ReasonTypeMismatch, v->meta(),
                    "value of kind '" + KindName(opts, v) + "' is not convertible into unsupported type '" +
                        typeName + "'",
                    v->path());
}

Err raiseArraySize(const Context& ctx, const MetaPtr& meta, int64_t n, int64_t min) {
  return raisePathErr(ReasonArraySizeMismatch, meta,
                      "array of length " + std::to_string(n) + " does not meet required length " +
                          std::to_string(min),
                      ctx.path("."));
}

Err raiseConversion(Options& opts, const ValuePtr& v, Err err, const std::string& to) {
  return raisePathErr(std::move(err), v->meta(),
                      "can not convert '" + KindName(opts, v) + "' into '" + to + "'", v->path());
}

Err raiseExpectedObject(Options& opts, const ValuePtr& v) {
  return raiseErr(ReasonExpectedObject,
                  messageMeta("required 'object', but found '" + KindName(opts, v) + "' in field '" +
                                  v->path() + "'",
                              v->meta()));
}

Err raiseInvalidDuration(const ValuePtr& v, Err err) {
  return raisePathErr(std::move(err), v->meta(), "", v->path());
}

Err raiseValidation(const Context& ctx, const MetaPtr& meta, const std::string& field, Err err) {
  std::string path = field.empty() ? ctx.path(".") : ctx.pathOf(field, ".");
  std::string text = messagePath(err, meta, err->Text(), path);
  return std::make_shared<Error>(std::move(err), ClassConfiguration, std::move(text), "");
}

Err raiseInvalidRegexp(const ValuePtr& v, Err err) {
  std::string msg = "Failed to compile regular expression with '" + err->Text() + "'";
  return raisePathErr(std::move(err), v->meta(), msg, v->path());
}

Err raiseParseSplice(const Context& ctx, const MetaPtr& meta, Err err) {
  std::string msg = err->Text() + " parsing splice";
  return raisePathErr(std::move(err), meta, msg, ctx.path("."));
}

Err raiseCyclicErr(const std::string& field) {
  return raiseErr(ReasonCyclicReference, "cyclic reference detected for key: '" + field + "'");
}

}  // namespace kelvara

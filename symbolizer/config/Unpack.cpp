#include <cmath>
#include <functional>

#include "Strconv.h"
#include "TypedInternal.h"

namespace kelvara {
namespace {

using Validators = std::vector<validatorTag>;
const Validators kNoValidators;

struct fieldOptions {
  Options* opts;
  tagOptions tag;
  const Validators* validators = &kNoValidators;
};

Err reifyInto(Options& opts, TypedRef to, const ConfigPtr& from);
Err reifyStruct(Options& opts, TypedRef orig, const ConfigPtr& cfg);
Err reifyMap(Options& opts, TypedRef to, const ConfigPtr& from, const Validators& validators);
Err reifyMergeValue(const fieldOptions& fo, const ValuePtr& val, TypedRef to, bool& stored);

TypedRef Chase(TypedRef v) {
  while (v.p && v.t->kind == TypeKind::Pointer) {
    void* inner = v.t->deref(v.p);
    if (!inner) break;
    v = TypedRef{v.t->elem, inner};
  }
  return v;
}

// Runs fn on the storage after the pointers of to; a null pointer on the way receives a fresh
// value, attached only when fn succeeds.
Err IntoStorage(TypedRef to, const std::function<Err(TypedRef)>& fn) {
  if (to.t->kind != TypeKind::Pointer) return fn(to);
  if (void* inner = to.t->deref(to.p)) return IntoStorage(TypedRef{to.t->elem, inner}, fn);
  Box fresh(to.t->elem);
  if (Err e = IntoStorage(fresh.ref(), fn)) return e;
  to.t->attach(to.p, fresh.p());
  return nullptr;
}

void tryInitDefaults(TypedRef v) {
  if (v.t->initDefaults) v.t->initDefaults(v.p);
}

Err unpackWith(Options& opts, TypedRef hooked, const ValuePtr& val) {
  if (!val || val->isNil()) return nullptr;
  const TypeInfo* t = hooked.t;
  Err e;
  if (t->unpackAny) {
    Any a;
    e = val->reify(opts, a);
    if (!e) e = t->unpackAny(hooked.p, a);
  } else if (t->unpackBool) {
    bool b = false;
    e = val->toBool(opts, b);
    if (!e) e = t->unpackBool(hooked.p, b);
  } else if (t->unpackInt) {
    int64_t i = 0;
    e = val->toInt(opts, i);
    if (!e) e = t->unpackInt(hooked.p, i);
  } else if (t->unpackUint) {
    uint64_t u = 0;
    e = val->toUint(opts, u);
    if (!e) e = t->unpackUint(hooked.p, u);
  } else if (t->unpackFloat) {
    double f = 0;
    e = val->toFloat(opts, f);
    if (!e) e = t->unpackFloat(hooked.p, f);
  } else if (t->unpackString) {
    std::string s;
    e = val->toString(opts, s);
    if (!e) e = t->unpackString(hooked.p, s);
  } else {
    ConfigPtr c;
    e = val->toConfig(opts, c);
    if (!e) e = t->unpackConfig(hooked.p, c);
  }
  return e ? raisePathErr(e, val->meta(), "", val->path()) : nullptr;
}

Err reifyDuration(Options& opts, const ValuePtr& val, int64_t& out) {
  switch (val->kind()) {
    case ValueKind::Int: out = static_cast<int64_t>(static_cast<uint64_t>(val->i()) * 1000000000ULL); return nullptr;
    case ValueKind::Uint: out = static_cast<int64_t>(val->u() * 1000000000ULL); return nullptr;
    case ValueKind::Float: out = static_cast<int64_t>(val->f() * 1e9); return nullptr;
    default: break;
  }
  std::string text;
  if (Err e = val->toString(opts, text)) return raiseInvalidDuration(val, e);
  if (Err e = strconv::ParseDuration(text, out)) return raiseInvalidDuration(val, e);
  return nullptr;
}

bool FitsInt(int64_t v, int bits) {
  switch (bits) {
    case 8: return v == static_cast<int8_t>(v);
    case 16: return v == static_cast<int16_t>(v);
    case 32: return v == static_cast<int32_t>(v);
    default: return true;
  }
}

bool FitsUint(uint64_t v, int bits) { return bits >= 64 || v < (uint64_t(1) << bits); }

Err doReifyPrimitive(const fieldOptions& fo, const ValuePtr& val, TypedRef to) {
  Options& opts = *fo.opts;
  {
    auto saved = opts.activeFields;
    opts.activeFields = newFieldSet(saved);
    TypeName tn;
    if (Err e = val->typ(opts, tn)) return raisePathErr(e, val->meta(), "", val->path());
    opts.activeFields = saved;
  }
  const TypeInfo* B = to.t;
  switch (B->kind) {
    case TypeKind::String: {
      std::string s;
      if (Err e = val->toString(opts, s)) return raiseConversion(opts, val, e, "string");
      *static_cast<std::string*>(to.p) = std::move(s);
      return nullptr;
    }
    case TypeKind::Duration: {
      int64_t n = 0;
      if (Err e = reifyDuration(opts, val, n)) return e;
      *static_cast<std::chrono::nanoseconds*>(to.p) = std::chrono::nanoseconds(n);
      return nullptr;
    }
    case TypeKind::Regexp: {
      std::string s;
      if (Err e = val->toString(opts, s)) return raiseConversion(opts, val, e, "regex");
      if (Err e = Regexp::Compile(s, *static_cast<Regexp*>(to.p))) return raiseInvalidRegexp(val, e);
      return nullptr;
    }
    case TypeKind::Int: {
      int64_t i = 0;
      if (Err e = val->toInt(opts, i)) return raiseConversion(opts, val, e, "int");
      if (!FitsInt(i, B->bits)) return raiseConversion(opts, val, ReasonIntegerOverflow, "int");
      switch (B->bits) {
        case 8: *static_cast<int8_t*>(to.p) = static_cast<int8_t>(i); break;
        case 16: *static_cast<int16_t*>(to.p) = static_cast<int16_t>(i); break;
        case 32: *static_cast<int32_t*>(to.p) = static_cast<int32_t>(i); break;
        default: *static_cast<int64_t*>(to.p) = i;
      }
      return nullptr;
    }
    case TypeKind::Uint: {
      uint64_t u = 0;
      if (Err e = val->toUint(opts, u)) return raiseConversion(opts, val, e, "uint");
      if (!FitsUint(u, B->bits)) return raiseConversion(opts, val, ReasonIntegerOverflow, "uint");
      switch (B->bits) {
        case 8: *static_cast<uint8_t*>(to.p) = static_cast<uint8_t>(u); break;
        case 16: *static_cast<uint16_t*>(to.p) = static_cast<uint16_t>(u); break;
        case 32: *static_cast<uint32_t*>(to.p) = static_cast<uint32_t>(u); break;
        default: *static_cast<uint64_t*>(to.p) = u;
      }
      return nullptr;
    }
    case TypeKind::Float: {
      double f = 0;
      if (Err e = val->toFloat(opts, f)) return raiseConversion(opts, val, e, "float");
      if (B->bits == 32) {
        double a = std::fabs(f);
        if (a > 3.4028234663852886e38 && a <= 1.7976931348623157e308)
          return raiseConversion(opts, val, ReasonIntegerOverflow, "float");
        *static_cast<float*>(to.p) = static_cast<float>(f);
      } else {
        *static_cast<double*>(to.p) = f;
      }
      return nullptr;
    }
    case TypeKind::Bool: {
      bool b = false;
      if (Err e = val->toBool(opts, b)) return raiseConversion(opts, val, e, "bool");
      *static_cast<bool*>(to.p) = b;
      return nullptr;
    }
    default: return raiseToTypeNotSupported(opts, val, B->name);
  }
}

Err reifyPrimitive(const fieldOptions& fo, const ValuePtr& val, TypedRef to) {
  Box fresh(to.t);
  if (!val || val->isNil()) {
    tryInitDefaults(fresh.ref());
    to.t->move(to.p, fresh.p());
    return nullptr;
  }
  if (Err e = doReifyPrimitive(fo, val, fresh.ref())) return e;
  Err e = runValidators(fresh.ref(), *fo.validators);
  if (!e) e = tryValidate(fresh.ref());
  if (e) return raiseValidation(val->GetContext(), val->meta(), "", e);
  to.t->move(to.p, fresh.p());
  return nullptr;
}

Err castArr(Options& opts, const ValuePtr& val, std::vector<ValuePtr>& out) {
  out.clear();
  ValuePtr v = val;
  if (v->kind() == ValueKind::Dynamic) {
    ValuePtr r;
    if (Err e = v->resolve(opts, r)) {
      ConfigPtr parent = v->GetContext().parent.lock();
      return raiseMissingMsg(parent ? parent : Config::New(), v->GetContext().field, e->Text());
    }
    if (r && r->kind() == ValueKind::Sub) v = r;
  }
  if (v->kind() == ValueKind::Sub) {
    if (v->sub()->fields->a) out = *v->sub()->fields->a;
    return nullptr;
  }
  int64_t n = 0;
  if (Err e = v->Len(opts, n)) return raisePathErr(e, v->meta(), "", v->path());
  if (n != 0) out.push_back(v);
  return nullptr;
}

Err reifyDoArray(const fieldOptions& fo, TypedRef to, size_t start, const std::vector<ValuePtr>& arr,
                 const ValuePtr& val) {
  Options& opts = *fo.opts;
  const TypeInfo* elem = to.t->elem;
  for (size_t p = 0, n = to.t->size(to.p); p < n; ++p) {
    TypedRef el{elem, to.t->at(to.p, p)};
    if (p < start || p >= start + arr.size()) {
      if (Err e = tryRecursiveValidate(el, opts, kNoValidators))
        return raiseValidation(val->GetContext(), val->meta(), "", e);
      continue;
    }
    bool stored = true;
    if (Err e = reifyMergeValue(fo, arr[p - start], el, stored)) return e;
  }
  Err e = runValidators(to, *fo.validators);
  if (!e) e = tryValidate(to);
  return e ? raiseValidation(val->GetContext(), val->meta(), "", e) : nullptr;
}

Err reifySliceMerge(const fieldOptions& fo, TypedRef to, const ValuePtr& val) {
  std::vector<ValuePtr> arr;
  if (Err e = castArr(*fo.opts, val, arr)) return e;
  configHandling mode = fo.tag.cfgHandling ? fo.tag.cfgHandling : fo.opts->configValueHandling;
  size_t n = to.t->size(to.p), k = arr.size();
  size_t m, oldAt = 0, start = 0, keep = n;
  switch (mode) {
    case handleReplace: m = k; keep = std::min(n, m); break;
    case handleAppend: m = n + k; start = n; break;
    case handlePrepend: m = k + n; oldAt = k; break;
    default: m = std::max(n, k);
  }
  Box list(to.t);
  to.t->resize(list.p(), m);
  for (size_t i = 0; i < keep; ++i) to.t->elem->assign(to.t->at(list.p(), oldAt + i), to.t->at(to.p, i));
  if (Err e = reifyDoArray(fo, list.ref(), start, arr, val)) return e;
  to.t->move(to.p, list.p());
  return nullptr;
}

Err reifyArray(const fieldOptions& fo, TypedRef to, const ValuePtr& val) {
  std::vector<ValuePtr> arr;
  if (Err e = castArr(*fo.opts, val, arr)) return e;
  if (arr.size() != to.t->length)
    return raiseArraySize(val->GetContext(), val->meta(), static_cast<int64_t>(arr.size()),
                          static_cast<int64_t>(to.t->length));
  return reifyDoArray(fo, to, 0, arr, val);
}

Err reifyMergeValue(const fieldOptions& fo, const ValuePtr& val, TypedRef to, bool& stored) {
  Options& opts = *fo.opts;
  const TypeInfo* t = to.t;
  switch (t->kind) {
    case TypeKind::Pointer:
      return IntoStorage(to, [&](TypedRef inner) { return reifyMergeValue(fo, val, inner, stored); });
    case TypeKind::Any: {
      Any a;
      if (Err e = val->reify(opts, a)) return raisePathErr(e, val->meta(), "", val->path());
      stored = !a.IsNull();
      if (stored) *static_cast<Any*>(to.p) = std::move(a);
      return nullptr;
    }
    case TypeKind::Config: {
      ConfigPtr c;
      if (val->toConfig(opts, c)) return raiseExpectedObject(opts, val);
      ConfigPtr& dst = *static_cast<ConfigPtr*>(to.p);
      if (!dst) dst = c;
      else if (dst != c) return mergeConfig(opts, dst, c);
      return nullptr;
    }
    default: break;
  }
  if (t->isUnpacker()) return unpackWith(opts, to, val);
  switch (t->kind) {
    case TypeKind::Array: return reifyArray(fo, to, val);
    case TypeKind::List: return reifySliceMerge(fo, to, val);
    case TypeKind::Map:
    case TypeKind::Record: {
      ConfigPtr c;
      if (val->toConfig(opts, c)) return raiseExpectedObject(opts, val);
      return t->kind == TypeKind::Map ? reifyMap(opts, to, c, *fo.validators) : reifyStruct(opts, to, c);
    }
    default: return reifyPrimitive(fo, val, to);
  }
}

Err reifyMap(Options& opts, TypedRef to, const ConfigPtr& from, const Validators& validators) {
  ActiveFieldsScope scope(opts);
  if (to.t->key->kind != TypeKind::String || !to.t->insert) return raiseKeyInvalidTypeUnpack(to.t->name, from);
  tryInitDefaults(to);
  auto wrap = [&](Err e) { return e ? raiseValidation(from->ctx, from->metadata, "", e) : nullptr; };
  if (!from->fields->d || from->fields->d->empty()) return wrap(tryRecursiveValidate(to, opts, validators));
  fieldOptions fo{&opts, {}, &kNoValidators};
  for (const auto& [k, v] : *from->fields->d) {
    opts.activeFields = newFieldSet(scope.saved());
    bool stored = true;
    if (void* existing = to.t->find(to.p, k)) {
      if (Err e = reifyMergeValue(fo, v, TypedRef{to.t->elem, existing}, stored)) return e;
      continue;
    }
    Box fresh(to.t->elem);
    if (Err e = reifyMergeValue(fo, v, fresh.ref(), stored)) return e;
    if (stored) to.t->insert(to.p, k, fresh.p());
  }
  Err e = runValidators(to, validators);
  if (!e) e = tryValidate(to);
  return wrap(e);
}

Err reifyGetField(const ConfigPtr& cfg, const fieldOptions& fo, const std::string& name, TypedRef to) {
  Options& opts = *fo.opts;
  cfgPath path = parsePath(name, opts.pathSep, opts.maxIdx, opts.enableNumKeys);
  ValuePtr v;
  if (Err e = path.GetValue(opts, cfg, v)) {
    if (!isMissingError(e)) return e;
    v.reset();
  }
  if (!v || v->isNil()) {
    if (to.t->kind == TypeKind::Pointer || (to.t->kind != TypeKind::Record && !to.t->initDefaults)) {
      Err e = tryRecursiveValidate(to, opts, *fo.validators, true);
      return e ? raiseValidation(cfg->ctx, cfg->metadata, name, e) : nullptr;
    }
    if (!v) v = Value::newNil(cfg->ctx, cfg->metadata);
  }
  bool stored = true;
  return reifyMergeValue(fo, v, to, stored);
}

Err reifyStruct(Options& opts, TypedRef orig, const ConfigPtr& cfg) {
  ActiveFieldsScope scope(opts);
  const TypeInfo* R = orig.t;
  Box work(R);
  R->assign(work.p(), orig.p);
  ValuePtr self = Value::newSub(cfg);
  if (R->isUnpacker()) {
    if (Err e = unpackWith(opts, work.ref(), self)) return e;
    R->move(orig.p, work.p());
    return nullptr;
  }
  tryInitDefaults(work.ref());
  for (size_t i = 0; i < R->fields.size(); ++i) {
    std::optional<Options> holder;
    resolvedField rf;
    bool skip = false;
    if (Err e = accessField(work.ref(), i, opts, holder, rf, skip)) return e;
    if (skip) continue;
    fieldOptions fo{rf.options, rf.tag, &rf.validators};
    Err e;
    if (rf.tag.squash) {
      TypedRef v = Chase(rf.value);
      bool isPtr = v.t->kind == TypeKind::Pointer;
      if (!isPtr && (v.t->kind == TypeKind::List || v.t->kind == TypeKind::Array)) {
        bool stored = true;
        e = reifyMergeValue(fo, self, v, stored);
      } else if (!isPtr && (v.t->kind == TypeKind::Map || v.t->kind == TypeKind::Record)) {
        e = reifyInto(*rf.options, v, cfg);
      } else {
        e = raiseInlineNeedsObject(cfg, rf.info->name, rf.info->type->name);
      }
    } else {
      e = reifyGetField(cfg, fo, rf.name, rf.value);
    }
    if (e) return e;
  }
  if (Err e = tryValidate(work.ref())) return raiseValidation(cfg->ctx, cfg->metadata, "", e);
  R->move(orig.p, work.p());
  return nullptr;
}

Err reifyInto(Options& opts, TypedRef to, const ConfigPtr& from) {
  return IntoStorage(to, [&](TypedRef dst) -> Err {
    switch (dst.t->kind) {
      case TypeKind::Config: {
        ConfigPtr& c = *static_cast<ConfigPtr*>(dst.p);
        if (!c) {
          c = from;
          return nullptr;
        }
        return c == from ? nullptr : mergeConfig(opts, c, from);
      }
      case TypeKind::Map: return reifyMap(opts, dst, from, kNoValidators);
      case TypeKind::Record: return reifyStruct(opts, dst, from);
      case TypeKind::List:
      case TypeKind::Array: {
        fieldOptions fo{&opts, {}, &kNoValidators};
        bool stored = true;
        return reifyMergeValue(fo, Value::newSub(from), dst, stored);
      }
      default: return raiseInvalidTopLevelType(dst.t->name, opts.meta);
    }
  });
}

}  // namespace

Err UnpackInto(const ConfigPtr& cfg, TypedRef to, const OptionList& opts) {
  Options o = makeOptions(opts);
  if (!cfg) return raiseNil(ReasonNilConfig);
  if (!to.p) return raiseNil(ReasonNilValue);
  return reifyInto(o, to, cfg);
}

Err Config::Unpack(TypedRef to, const OptionList& opts) { return UnpackInto(shared_from_this(), to, opts); }

}  // namespace kelvara

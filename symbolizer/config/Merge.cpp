#include <cmath>
#include <sstream>

#include "Strconv.h"
#include "TypedInternal.h"

namespace kelvara {
namespace {

std::string AnyTypeName(const Any& a) {
  switch (a.v.index()) {
    case 0: return "<nil>";
    case 1: return "bool";
    case 2: return "int64";
    case 3: return "uint64";
    case 4: return "float64";
    case 5: return "string";
    case 6: return "[]interface {}";
    default: return "map[string]interface {}";
  }
}

TypedRef Chase(TypedRef v) {
  while (v.p && v.t->kind == TypeKind::Pointer) v = TypedRef{v.t->elem, v.t->deref(v.p)};
  return v;
}

Err normalizeValue(Options& opts, const Context& ctx, TypedRef in, ValuePtr& out);
Err normalizeValue(Options& opts, const Context& ctx, const Any& in, ValuePtr& out);
Err normalizeStructInto(Options& opts, const ConfigPtr& cfg, TypedRef rec);
Err normalizeMapInto(Options& opts, const ConfigPtr& cfg, TypedRef map);

ConfigPtr NewWithMeta(const Options& opts) {
  auto c = Config::New();
  c->metadata = opts.meta;
  return c;
}

template <class In>
Err normalizeSetField(const ConfigPtr& cfg, Options& opts, const std::string& key, const In& in) {
  ValuePtr v;
  if (Err e = normalizeValue(opts, Context{}, in, v)) return e;
  cfgPath p = parsePath(key, opts.pathSep, opts.maxIdx, opts.enableNumKeys);
  ValuePtr old;
  Err e = p.GetValue(opts, cfg, old);
  if (e && !isMissingError(e)) return e;
  if (e) old.reset();
  if (old && !old->isNil() && v->isNil()) return nullptr;
  if (!old || old->isNil()) return p.SetValue(opts, cfg, v);
  if (old->kind() == ValueKind::Sub && v->kind() == ValueKind::Sub) return mergeConfig(opts, old->sub(), v->sub());
  return raiseDuplicateKey(cfg, key);
}

Err normalizeMapInto(Options& opts, const ConfigPtr& cfg, TypedRef map) {
  if (map.t->key->kind != TypeKind::String || !map.t->each) return raiseKeyInvalidTypeMerge(cfg, map.t->name);
  struct Walk {
    Options& opts;
    const ConfigPtr& cfg;
    const TypeInfo* elem;
    Err err;
  } w{opts, cfg, map.t->elem, nullptr};
  map.t->each(
      map.p,
      [](void* ctx, const std::string& k, void* v) {
        auto& walk = *static_cast<Walk*>(ctx);
        if (!walk.err) walk.err = normalizeSetField(walk.cfg, walk.opts, k, TypedRef{walk.elem, v});
      },
      &w);
  return w.err;
}

Err normalizeStructInto(Options& opts, const ConfigPtr& cfg, TypedRef rec) {
  rec = Chase(rec);
  for (const FieldInfo& f : rec.t->fields) {
    if (!f.isPublic()) continue;
    std::string name;
    tagOptions to;
    parseTags(f.lookup(opts.tag), name, to);
    if (to.ignore) continue;
    TypedRef fv{f.type, f.access(f, rec.p)};
    if (to.squash) {
      TypedRef v = Chase(fv);
      Err e;
      if (v.p && v.t->kind == TypeKind::Map) e = normalizeMapInto(opts, cfg, v);
      else if (v.p && v.t->kind == TypeKind::Record) e = normalizeStructInto(opts, cfg, v);
      else e = raiseSquashNeedsObject(cfg, opts, f.name, f.type->name);
      if (e) return e;
      continue;
    }
    if (Err e = normalizeSetField(cfg, opts, fieldName(name, f.name), fv)) return e;
  }
  return nullptr;
}

template <class List>
Err normalizeArray(Options& opts, const Context& ctx, size_t n, const List& element, ValuePtr& out) {
  auto cfg = NewWithMeta(opts);
  cfg->ctx = ctx;
  auto& a = cfg->fields->a.emplace();
  a.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    ValuePtr v;
    if (Err e = normalizeValue(opts, Context{cfg, std::to_string(i)}, element(i), v)) return e;
    a.push_back(std::move(v));
  }
  out = Value::newSub(cfg);
  return nullptr;
}

Err normalizeValue(Options& opts, const Context& ctx, TypedRef in, ValuePtr& out) {
  in = Chase(in);
  const TypeInfo* t = in.t;
  if (!in.p) {
    out = Value::newNil(ctx, opts.meta);
    return nullptr;
  }
  switch (t->kind) {
    case TypeKind::Duration:
      out = Value::newString(ctx, opts.meta, strconv::FormatDuration(readDuration(in.p)));
      return nullptr;
    case TypeKind::Regexp:
      out = Value::newString(ctx, opts.meta, static_cast<const Regexp*>(in.p)->String());
      return nullptr;
    case TypeKind::Bool: out = Value::newBool(ctx, opts.meta, *static_cast<const bool*>(in.p)); return nullptr;
    case TypeKind::Int: {
      int64_t i = readInt(t, in.p);
      out = i > 0 ? Value::newUint(ctx, opts.meta, static_cast<uint64_t>(i)) : Value::newInt(ctx, opts.meta, i);
      return nullptr;
    }
    case TypeKind::Uint: out = Value::newUint(ctx, opts.meta, readUint(t, in.p)); return nullptr;
    case TypeKind::Float: out = Value::newFloat(ctx, opts.meta, readFloat(t, in.p)); return nullptr;
    case TypeKind::String: {
      Err e;
      out = normalizeString(ctx, opts, readString(in.p), e);
      return e;
    }
    case TypeKind::List:
    case TypeKind::Array:
      return normalizeArray(opts, ctx, t->size(in.p),
                            [&](size_t i) { return TypedRef{t->elem, t->at(in.p, i)}; }, out);
    case TypeKind::Map:
    case TypeKind::Record: {
      auto cfg = NewWithMeta(opts);
      Err e = t->kind == TypeKind::Map ? normalizeMapInto(opts, cfg, in) : normalizeStructInto(opts, cfg, in);
      if (e) return e;
      cfg->ctx = ctx;
      out = Value::newSub(cfg);
      return nullptr;
    }
    case TypeKind::Config: {
      const ConfigPtr& c = *static_cast<const ConfigPtr*>(in.p);
      if (!c) {
        out = Value::newNil(ctx, opts.meta);
        return nullptr;
      }
      if (!c->ctx.parent.lock()) c->ctx = ctx;
      out = Value::newSub(c);
      return nullptr;
    }
    case TypeKind::Any: return normalizeValue(opts, ctx, *static_cast<const Any*>(in.p), out);
    default: return raiseUnsupportedInputType(ctx, opts.meta, t->name, t->name + "{...}");
  }
}

Err normalizeValue(Options& opts, const Context& ctx, const Any& in, ValuePtr& out) {
  switch (in.v.index()) {
    case 0: out = Value::newNil(ctx, opts.meta); return nullptr;
    case 1: out = Value::newBool(ctx, opts.meta, std::get<bool>(in.v)); return nullptr;
    case 2: {
      int64_t i = std::get<int64_t>(in.v);
      out = i > 0 ? Value::newUint(ctx, opts.meta, static_cast<uint64_t>(i)) : Value::newInt(ctx, opts.meta, i);
      return nullptr;
    }
    case 3: out = Value::newUint(ctx, opts.meta, std::get<uint64_t>(in.v)); return nullptr;
    case 4: out = Value::newFloat(ctx, opts.meta, std::get<double>(in.v)); return nullptr;
    case 5: {
      Err e;
      out = normalizeString(ctx, opts, std::get<std::string>(in.v), e);
      return e;
    }
    case 6: {
      const auto& l = std::get<Any::List>(in.v);
      return normalizeArray(opts, ctx, l.size(), [&](size_t i) -> const Any& { return l[i]; }, out);
    }
    default: {
      auto cfg = NewWithMeta(opts);
      for (const auto& [k, v] : std::get<Any::Dict>(in.v))
        if (Err e = normalizeSetField(cfg, opts, k, v)) return e;
      cfg->ctx = ctx;
      out = Value::newSub(cfg);
      return nullptr;
    }
  }
}

}  // namespace

ValuePtr normalizeString(const Context& ctx, Options& opts, const std::string& text, Err& err) {
  err = nullptr;
  if (!opts.varexp) return Value::newString(ctx, opts.meta, text);
  std::shared_ptr<const varEvaler> e;
  if (Err pe = parseSplice(text, opts.pathSep, opts.maxIdx, opts.enableNumKeys, e)) {
    err = raiseParseSplice(ctx, opts.meta, pe);
    return nullptr;
  }
  return dynamicFromSplice(ctx, opts.meta, e);
}

Err normalize(Options& opts, TypedRef src, ConfigPtr& out) {
  src = Chase(src);
  if (src.p) {
    switch (src.t->kind) {
      case TypeKind::Config:
        if (*static_cast<ConfigPtr*>(src.p)) {
          out = *static_cast<ConfigPtr*>(src.p);
          return nullptr;
        }
        break;
      case TypeKind::Map:
        out = NewWithMeta(opts);
        return normalizeMapInto(opts, out, src);
      case TypeKind::Record:
        out = NewWithMeta(opts);
        return normalizeStructInto(opts, out, src);
      case TypeKind::List:
      case TypeKind::Array: {
        ValuePtr v;
        if (Err e = normalizeValue(opts, Context{}, src, v)) return e;
        out = v->sub();
        return nullptr;
      }
      case TypeKind::Any: return normalizeAny(opts, *static_cast<const Any*>(src.p), out);
      default: break;
    }
  }
  return raiseInvalidTopLevelType(src.t->name, opts.meta);
}

Err normalizeAny(Options& opts, const Any& src, ConfigPtr& out) {
  if (src.v.index() == 6 || src.v.index() == 7) {
    ValuePtr v;
    if (Err e = normalizeValue(opts, Context{}, src, v)) return e;
    out = v->sub();
    return nullptr;
  }
  return raiseInvalidTopLevelType(AnyTypeName(src), opts.meta);
}

// Per-field rules.

namespace {

struct Rule {
  bool found = false;
  configHandling handling = 0;
  ConfigPtr sub;
};

Rule fieldHandling(const ConfigPtr& tree, const std::string& name, int idx) {
  Rule r;
  ConfigPtr sub;
  if (!tree->Child(name, idx, sub)) r.sub = sub;
  uint64_t h = 0;
  if (r.sub && !r.sub->Uint("*", -1, h)) {
    r.found = true;
    r.handling = static_cast<configHandling>(h);
    return r;
  }
  ConfigPtr any;
  if (!tree->Child("**", -1, any)) {
    Rule deeper = fieldHandling(any, name, idx);
    if (deeper.found) return deeper;
  }
  return r;
}

Err includeWildcard(const ConfigPtr& sub, const ConfigPtr& tree, ConfigPtr& out) {
  ConfigPtr any;
  if (!tree || tree->Child("**", -1, any)) {
    out = sub;
    return nullptr;
  }
  if (!sub && tree->dictSize() == 1) {
    out = tree;
    return nullptr;
  }
  auto n = Config::New();
  if (sub)
    if (Err e = n->Merge(sub)) return e;
  if (Err e = n->SetChild("**", -1, any)) return e;
  out = n;
  return nullptr;
}

Err fieldOptsOverride(Options& opts, const std::string& name, int idx, std::optional<Options>& holder,
                      Options*& out) {
  out = &opts;
  if (!opts.fieldHandlingTree) return nullptr;
  Rule r = fieldHandling(opts.fieldHandlingTree, name, idx);
  ConfigPtr tree;
  if (Err e = includeWildcard(r.sub, opts.fieldHandlingTree, tree)) return e;
  if (r.found) {
    if (r.handling != opts.configValueHandling || tree != opts.fieldHandlingTree) {
      holder.emplace(opts);
      holder->configValueHandling = r.handling;
      holder->fieldHandlingTree = tree;
      out = &*holder;
    }
  } else if (tree && tree != opts.fieldHandlingTree) {
    holder.emplace(opts);
    holder->fieldHandlingTree = tree;
    out = &*holder;
  }
  return nullptr;
}

Err mergeValues(Options& opts, const ValuePtr& old, const ValuePtr& v, ValuePtr& out) {
  out = v;
  if (!old) return nullptr;
  ConfigPtr oc, nc;
  if (old->toConfig(opts, oc) || v->toConfig(opts, nc)) return nullptr;
  if (Err e = mergeConfig(opts, oc, nc)) return e;
  out = Value::newSub(oc);
  return nullptr;
}

Err mergeConfigDict(Options& opts, const ConfigPtr& to, const ConfigPtr& from) {
  if (!from->fields->d || from->fields->d->empty()) return nullptr;
  std::optional<std::unordered_map<std::string, ValuePtr>> saved;
  bool replace = opts.configValueHandling == handleReplace;
  if (replace) {
    saved = std::move(to->fields->d);
    to->fields->d.reset();
  }
  for (const auto& [k, v] : *from->fields->d) {
    ValuePtr old = to->entry(k);
    std::optional<Options> holder;
    Options* fo = nullptr;
    ValuePtr merged;
    Err e = fieldOptsOverride(opts, k, -1, holder, fo);
    if (!e) e = mergeValues(*fo, old, v, merged);
    if (e) {
      if (replace) to->fields->d = std::move(saved);
      return e;
    }
    auto& d = to->fields->d ? *to->fields->d : to->fields->d.emplace();
    d[k] = merged->cpy(Context{to, k});
  }
  return nullptr;
}

Err mergeConfigArr(Options& opts, const ConfigPtr& to, const ConfigPtr& from) {
  configHandling h = opts.configValueHandling;
  std::optional<Options> holder;
  Options* eo = nullptr;
  if (Err e = fieldOptsOverride(opts, "*", -1, holder, eo)) return e;
  const std::vector<ValuePtr> src = from->fields->a ? *from->fields->a : std::vector<ValuePtr>{};
  switch (h) {
    case handleAppend: append(to, src); return nullptr;
    case handlePrepend: {
      if (src.empty()) return nullptr;
      std::vector<ValuePtr> old = to->fields->a ? *to->fields->a : std::vector<ValuePtr>{};
      to->fields->a.emplace();
      append(to, src);
      append(to, old);
      return nullptr;
    }
    case handleReplace:
    case handleReplaceArrays:
      if (src.empty()) return nullptr;
      to->fields->a.emplace();
      append(to, src);
      return nullptr;
    default: break;
  }
  size_t n = std::min(to->arraySize(), src.size());
  for (size_t i = 0; i < n; ++i) {
    std::optional<Options> h2;
    Options* io = nullptr;
    if (Err e = fieldOptsOverride(*eo, "", static_cast<int>(i), h2, io)) return e;
    ValuePtr merged;
    if (Err e = mergeValues(*io, (*to->fields->a)[i], src[i], merged)) return e;
    setAt(to, i, merged->cpy(Context{to, std::to_string(i)}));
  }
  append(to, std::vector<ValuePtr>(src.begin() + static_cast<std::ptrdiff_t>(n), src.end()));
  return nullptr;
}

Option makeFieldOpt(configHandling h, const std::vector<std::string>& names) {
  if (names.empty()) return [](Options&) {};
  Any::Dict rules;
  for (std::string n : names) {
    if (n.size() < 2 || n.compare(n.size() - 2, 2, ".*") != 0) n += ".*";
    rules[n] = Any(uint64_t(h));
  }
  Any dict(std::move(rules));
  return [dict](Options& o) {
    if (!o.fieldHandlingTree) o.fieldHandlingTree = Config::New();
    (void)o.fieldHandlingTree->Merge(dict, {PathSep(o.pathSep)});
  };
}

}  // namespace

Err mergeConfig(Options& opts, const ConfigPtr& to, const ConfigPtr& from) {
  if (Err e = mergeConfigDict(opts, to, from)) return e;
  return mergeConfigArr(opts, to, from);
}

Option FieldsMerge(const std::vector<std::string>& names) { return makeFieldOpt(handleMerge, names); }
Option FieldsReplace(const std::vector<std::string>& names) { return makeFieldOpt(handleReplace, names); }
Option FieldsAppend(const std::vector<std::string>& names) { return makeFieldOpt(handleAppend, names); }
Option FieldsPrepend(const std::vector<std::string>& names) { return makeFieldOpt(handlePrepend, names); }

Err Config::Merge(const ConfigPtr& src, const OptionList& opts) {
  if (!src) return nullptr;
  Options o = makeOptions(opts);
  return mergeConfig(o, shared_from_this(), src);
}

Err Config::Merge(const Any& src, const OptionList& opts) {
  if (src.IsNull()) return nullptr;
  Options o = makeOptions(opts);
  ConfigPtr n;
  if (Err e = normalizeAny(o, src, n)) return e;
  return mergeConfig(o, shared_from_this(), n);
}

Err Config::Merge(TypedRef src, const OptionList& opts) {
  if (!src.p) return nullptr;
  Options o = makeOptions(opts);
  ConfigPtr n;
  if (Err e = normalize(o, src, n)) return e;
  return mergeConfig(o, shared_from_this(), n);
}

Err NewFromTyped(TypedRef src, const OptionList& opts, ConfigPtr& out) {
  auto c = Config::New();
  out.reset();
  if (Err e = c->Merge(src, opts)) return e;
  out = c;
  return nullptr;
}

Err NewFrom(const Any& src, const OptionList& opts, ConfigPtr& out) {
  auto c = Config::New();
  out.reset();
  if (Err e = c->Merge(src, opts)) return e;
  out = c;
  return nullptr;
}

}  // namespace kelvara

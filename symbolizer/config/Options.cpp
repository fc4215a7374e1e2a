#include "Options.h"

#include <cstdlib>

#include "Internal.h"
#include "Strconv.h"

namespace kelvara {

Err valueCache::cachedValue(const std::string& id, const std::function<Err(ValuePtr&)>& compute,
                            ValuePtr& out) {
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    out = it->second.err ? nullptr : it->second.value;
    return it->second.err;
  }
  Err err = compute(out);
  if (out && out->canCache()) entries_[id] = spliceValue{err, out};
  return err;
}

bool fieldSet::Has(const std::string& name) const {
  for (const fieldSet* s = this; s; s = s->parent_.get())
    if (s->fields_.count(name)) return true;
  return false;
}

bool fieldSet::AddNew(const std::string& name) {
  if (Has(name)) return false;
  fields_.insert(name);
  return true;
}

std::shared_ptr<fieldSet> newFieldSet(std::shared_ptr<fieldSet> parent) {
  return std::make_shared<fieldSet>(std::move(parent));
}

Options makeOptions(const OptionList& opts) {
  Options o;
  for (const auto& opt : opts)
    if (opt) opt(o);
  return o;
}

Option PathSep(std::string sep) {
  return [sep = std::move(sep)](Options& o) { o.pathSep = sep; };
}

Option MetaData(std::string source) {
  auto meta = std::make_shared<const Meta>(Meta{std::move(source)});
  return [meta](Options& o) { o.meta = meta; };
}

namespace {

Err EnvResolver(const std::string& name, std::string& text, parse::Config& settings) {
  settings = parse::ParseEnvDefaults;
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) {
    text.clear();
    return ReasonMissingField;
  }
  text = v;
  return nullptr;
}

}  // namespace

void doResolveEnv(Options& o) { o.resolvers.push_back(EnvResolver); }
void doVarExp(Options& o) { o.varexp = true; }
void MergeReplace(Options& o) { o.configValueHandling = handleReplace; }
void MergeReplaceArrays(Options& o) { o.configValueHandling = handleReplaceArrays; }
void MergeAppend(Options& o) { o.configValueHandling = handleAppend; }
void MergePrepend(Options& o) { o.configValueHandling = handlePrepend; }

field parseField(const std::string& text, int64_t maxIdx, bool enableNumKeys) {
  field f;
  bool numeric = !text.empty() && ((text[0] >= '0' && text[0] <= '9') || text[0] == '+' || text[0] == '-');
  if (!enableNumKeys && numeric) {
    int64_t i = 0;
    // Negative numbers stay keys: arrays have no negative places.
    if (!strconv::ParseInt(text, i) && i >= 0 && i <= maxIdx) {
      f.isIdx = true;
      f.i = i;
      return f;
    }
  }
  f.name = text;
  return f;
}

cfgPath parsePath(const std::string& text, const std::string& sep, int64_t maxIdx, bool enableNumKeys) {
  cfgPath p;
  p.sep = sep;
  if (sep.empty()) {
    p.fields.push_back(parseField(text, maxIdx, enableNumKeys));
    return p;
  }
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  bool numKeys = pieces.size() == 1 && enableNumKeys;
  for (const auto& piece : pieces) p.fields.push_back(parseField(piece, maxIdx, numKeys));
  return p;
}

cfgPath parsePathIdx(const std::string& name, int idx, const Options& opts) {
  cfgPath p;
  if (name.empty()) {
    p.sep = opts.pathSep;
    field f;
    f.isIdx = true;
    f.i = idx;
    p.fields.push_back(f);
    return p;
  }
  p = parsePath(name, opts.pathSep, opts.maxIdx, opts.enableNumKeys);
  if (idx >= 0) {
    field f;
    f.isIdx = true;
    f.i = idx;
    p.fields.push_back(f);
  }
  return p;
}

std::string field::String() const { return isIdx ? std::to_string(i) : name; }

std::string cfgPath::String() const {
  std::string out;
  for (size_t k = 0; k < fields.size(); ++k) {
    if (k) out += sep.empty() ? "." : sep;
    out += fields[k].String();
  }
  return out;
}

Err field::GetValue(Options& opts, const ValuePtr& current, ValuePtr& out) const {
  out.reset();
  ConfigPtr c;
  if (current->toConfig(opts, c)) {
    if (isIdx && i == 0) {
      out = current;
      return nullptr;
    }
    return raiseExpectedObject(opts, current);
  }
  if (!isIdx) {
    out = c->entry(name);
    return nullptr;
  }
  if (static_cast<size_t>(i) < c->arraySize()) {
    out = (*c->fields->a)[static_cast<size_t>(i)];
    return nullptr;
  }
  return raiseMissing(c, std::to_string(i));
}

Err field::SetValue(Options& opts, const ValuePtr& parent, ValuePtr v) const {
  if (parent->kind() != ValueKind::Sub) return raiseExpectedObject(opts, parent);
  const ConfigPtr& c = parent->sub();
  if (!isIdx) {
    auto& d = c->fields->d ? *c->fields->d : c->fields->d.emplace();
    d[name] = v;
    v->SetContext(Context{c, name});
    return nullptr;
  }
  setAt(c, static_cast<size_t>(i), v);
  v->SetContext(Context{c, std::to_string(i)});
  return nullptr;
}

Err cfgPath::GetValue(Options& opts, const ConfigPtr& root, ValuePtr& out) const {
  out.reset();
  ValuePtr cur = Value::newSub(root);
  for (size_t k = 0; k + 1 < fields.size(); ++k) {
    ValuePtr next;
    if (Err e = fields[k].GetValue(opts, cur, next)) return e;
    if (!next) return raiseMissing(root, fields[k].String());
    cur = next;
  }
  if (fields[fields.size() - 1].GetValue(opts, cur, out)) {
    out.reset();
    return raiseMissing(root, fields.back().String());
  }
  return nullptr;
}

Err cfgPath::Has(Options& opts, const ConfigPtr& root, bool& out) const {
  out = false;
  ValuePtr cur = Value::newSub(root);
  for (const auto& f : fields) {
    ValuePtr next;
    if (Err e = f.GetValue(opts, cur, next)) return isMissingError(e) ? nullptr : e;
    if (!next) return nullptr;
    cur = next;
  }
  out = true;
  return nullptr;
}

Err cfgPath::SetValue(Options& opts, const ConfigPtr& root, ValuePtr v) const {
  ValuePtr cur = Value::newSub(root);
  size_t first = 0, last = fields.size();
  while (last - first > 1) {
    ValuePtr next;
    Err e = fields[first].GetValue(opts, cur, next);
    if (e && !isMissingError(e)) return e;
    if (e || !next || next->isNil()) break;
    cur = next;
    ++first;
  }
  while (last - first > 1) {
    auto n = Config::New();
    n->metadata = v->meta();
    ValuePtr sub = Value::newSub(n);
    if (Err e = fields[last - 1].SetValue(opts, sub, v)) return e;
    v = sub;
    --last;
  }
  return fields[first].SetValue(opts, cur, v);
}

}  // namespace kelvara

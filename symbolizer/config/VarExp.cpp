#include <vector>

#include "Internal.h"

namespace kelvara {

class varEvaler {
 public:
  virtual ~varEvaler() = default;
  virtual Err eval(const ConfigPtr& tree, Options& opts, std::string& out) const = 0;
  virtual std::string String() const = 0;
};
using Evaler = std::shared_ptr<const varEvaler>;

namespace {

class constExp : public varEvaler {
 public:
  explicit constExp(std::string s) : s_(std::move(s)) {}
  Err eval(const ConfigPtr&, Options&, std::string& out) const override {
    out = s_;
    return nullptr;
  }
  std::string String() const override { return s_; }
  const std::string& text() const { return s_; }

 private:
  std::string s_;
};

class reference : public varEvaler {
 public:
  explicit reference(cfgPath p) : Path(std::move(p)) {}

  Err resolveRef(ConfigPtr tree, Options& opts, ValuePtr& out, bool* added = nullptr) const {
    out.reset();
    std::string name = Path.String();
    if (!opts.activeFields->AddNew(name)) return raiseCyclicErr(name);
    if (added) *added = true;
    if (!tree) return ReasonMissingField;
    size_t next = opts.env.size();
    for (;;) {
      Err e = Path.GetValue(opts, cfgRoot(tree), out);
      if (!e) return nullptr;
      if (next == 0) return e;
      tree = opts.env[--next];
    }
  }

  Err resolveEnv(Options& opts, std::string& text, parse::Config& settings) const {
    text.clear();
    settings = parse::ParseDefaults;
    Err last;
    std::string name = Path.String();
    for (size_t i = opts.resolvers.size(); i-- > 0;) {
      std::string t;
      parse::Config s;
      last = opts.resolvers[i](name, t, s);
      if (!last) {
        text = t;
        settings = s;
        return nullptr;
      }
    }
    return last;
  }

  Err resolve(const ConfigPtr& tree, Options& opts, ValuePtr& out, bool* added = nullptr) const {
    Err refErr = resolveRef(tree, opts, out, added);
    if ((out && !refErr) || criticalResolveError(refErr)) return refErr;
    out.reset();
    std::string text;
    parse::Config settings;
    if (Err e = resolveEnv(opts, text, settings)) return isCyclicError(refErr) ? refErr : e;
    if (text.empty()) return nullptr;
    out = Value::newString(Context{{}, Path.String()}, nullptr, text);
    return nullptr;
  }

  // A reference inside a text is converted completely here, so its name leaves the active set
  // afterwards: the same path twice in one text is no cycle.
  Err eval(const ConfigPtr& tree, Options& opts, std::string& out) const override {
    out.clear();
    ValuePtr v;
    bool added = false;
    auto set = opts.activeFields;
    Err e = resolve(tree, opts, v, &added);
    if (!e && !v) e = MakeError("can not resolve reference: " + Path.String());
    if (!e) e = v->toString(opts, out);
    if (added) set->Remove(Path.String());
    return e;
  }

  std::string String() const override { return "${" + Path.String() + "}"; }

  cfgPath Path;
};

class splice : public varEvaler {
 public:
  explicit splice(std::vector<Evaler> pieces) : pieces_(std::move(pieces)) {}
  Err eval(const ConfigPtr& tree, Options& opts, std::string& out) const override {
    out.clear();
    for (const auto& p : pieces_) {
      std::string s;
      if (Err e = p->eval(tree, opts, s)) {
        out.clear();
        return e;
      }
      out += s;
    }
    return nullptr;
  }
  std::string String() const override {
    std::string out = "[";
    for (size_t i = 0; i < pieces_.size(); ++i) out += (i ? " " : "") + pieces_[i]->String();
    return out + "]";
  }

 private:
  std::vector<Evaler> pieces_;
};

class expansionSingle : public varEvaler {
 public:
  expansionSingle(Evaler e, std::string sep) : evaler_(std::move(e)), pathSep_(std::move(sep)) {}
  Err eval(const ConfigPtr& tree, Options& opts, std::string& out) const override {
    std::string path;
    if (Err e = evaler_->eval(tree, opts, path)) return e;
    return reference(parsePath(path, opts.pathSep, opts.maxIdx, opts.enableNumKeys)).eval(tree, opts, out);
  }
  std::string String() const override { return "${" + evaler_->String() + "}"; }

 private:
  Evaler evaler_;
  std::string pathSep_;
};

enum class Op { Default, Alt, Error };

class expansion : public varEvaler {
 public:
  expansion(Op op, Evaler left, Evaler right, std::string sep)
      : op_(op), left_(std::move(left)), right_(std::move(right)), pathSep_(std::move(sep)) {}

  Err eval(const ConfigPtr& tree, Options& opts, std::string& out) const override {
    out.clear();
    std::string name;
    bool haveName = !left_->eval(tree, opts, name) && !name.empty();
    reference ref(parsePath(name, pathSep_, opts.maxIdx, opts.enableNumKeys));
    switch (op_) {
      case Op::Default:
        if (haveName && !ref.eval(tree, opts, out) && !out.empty()) return nullptr;
        return right_->eval(tree, opts, out);
      case Op::Alt: {
        ValuePtr v;
        bool added = false;
        auto set = opts.activeFields;
        bool found = haveName && !ref.resolve(tree, opts, v, &added) && v;
        if (added) set->Remove(ref.Path.String());
        if (found) return right_->eval(tree, opts, out);
        out.clear();
        return nullptr;
      }
      case Op::Error: {
        if (haveName && !ref.eval(tree, opts, out) && !out.empty()) return nullptr;
        std::string msg;
        if (Err e = right_->eval(tree, opts, msg)) {
          out.clear();
          return e;
        }
        out.clear();
        return MakeError(msg);
      }
    }
    return nullptr;
  }

  std::string String() const override { return "${" + left_->String() + ":" + right_->String() + "}"; }

 private:
  Op op_;
  Evaler left_, right_;
  std::string pathSep_;
};

class refDynValue : public DynValue {
 public:
  explicit refDynValue(cfgPath p) : ref_(std::move(p)) {}
  std::string String() const override { return ref_.String(); }
  Err getValue(const Context& ctx, const MetaPtr& meta, Options& opts, ValuePtr& out) const override {
    Err refErr = ref_.resolveRef(ctx.parent.lock(), opts, out);
    if ((out && !refErr) || criticalResolveError(refErr)) return refErr;
    out.reset();
    std::string text;
    parse::Config settings;
    if (Err e = ref_.resolveEnv(opts, text, settings)) return isCyclicError(refErr) ? refErr : e;
    return parseValue(ctx, meta, opts, text, settings, out);
  }

 private:
  reference ref_;
};

class spliceDynValue : public DynValue {
 public:
  explicit spliceDynValue(Evaler e) : e_(std::move(e)) {}
  std::string String() const override { return "<splice>"; }
  Err getValue(const Context& ctx, const MetaPtr& meta, Options& opts, ValuePtr& out) const override {
    std::string text;
    if (Err e = e_->eval(ctx.parent.lock(), opts, text)) return e;
    return parseValue(ctx, meta, opts, text, parse::ParseDefaults, out);
  }

 private:
  Evaler e_;
};

enum class TokenType : uint16_t { Open, Close, Operator, Text };
struct token {
  TokenType typ;
  std::string val;
};

std::vector<token> lexer(std::string rest) {
  std::vector<token> out;
  size_t pos = 0;
  int depth = 0;
  auto text = [&](size_t n) {
    if (n) out.push_back({TokenType::Text, rest.substr(0, n)});
  };
  while (!rest.empty()) {
    size_t i = depth == 0 ? rest.find('$', pos) : rest.find_first_of("$:}", pos);
    if (i == std::string::npos) break;
    if (i + 1 >= rest.size() && rest[i] != '}') break;
    char c = rest[i];
    if (c == '$') {
      char next = rest[i + 1];
      if (next == '$' || next == '}') {
        rest.erase(i, 1);
        pos = i + 1;
      } else if (next == '{') {
        text(i);
        out.push_back({TokenType::Open, "${"});
        ++depth;
        rest.erase(0, i + 2);
        pos = 0;
      } else {
        pos = i + 1;
      }
    } else if (c == ':') {
      text(i);
      char next = rest[i + 1];
      if (next == '+' || next == '?') {
        out.push_back({TokenType::Operator, std::string(":") + next});
        rest.erase(0, i + 2);
      } else {
        out.push_back({TokenType::Operator, ":"});
        rest.erase(0, i + 1);
      }
      pos = 0;
    } else {
      text(i);
      out.push_back({TokenType::Close, "}"});
      --depth;
      rest.erase(0, i + 1);
      pos = 0;
    }
  }
  if (!rest.empty()) out.push_back({TokenType::Text, rest});
  return out;
}

struct Piece {
  Evaler e;
  const constExp* constant = nullptr;  // set while the piece is plain text that may grow
  std::string text;
};

struct parseState {
  int st = 0;
  bool isvar = false;
  std::string op;
  std::vector<Piece> pieces[2];
};

Evaler Finish(Piece& p) {
  if (p.constant) p.e = std::make_shared<constExp>(p.text);
  return p.e;
}

Evaler Join(std::vector<Piece>& pieces) {
  if (pieces.size() == 1) return Finish(pieces[0]);
  std::vector<Evaler> es;
  for (auto& p : pieces) es.push_back(Finish(p));
  return std::make_shared<splice>(std::move(es));
}

void AddText(std::vector<Piece>& list, const std::string& text) {
  if (!list.empty() && list.back().constant) {
    list.back().text += text;
    return;
  }
  Piece p;
  p.text = text;
  static const constExp marker("");
  p.constant = &marker;
  list.push_back(std::move(p));
}

Err finalize(parseState& s, const std::string& sep, int64_t maxIdx, bool enableNumKeys, Evaler& out) {
  if (s.pieces[0].empty()) return MakeError("empty expansion");
  if (s.st == 1) {
    Evaler left = Join(s.pieces[0]);
    Evaler right = s.pieces[1].empty() ? std::make_shared<constExp>("") : Join(s.pieces[1]);
    Op op = s.op == ":+" ? Op::Alt : s.op == ":?" ? Op::Error : Op::Default;
    out = std::make_shared<expansion>(op, left, right, sep);
    return nullptr;
  }
  if (s.pieces[0].size() == 1 && s.pieces[0][0].constant) {
    out = std::make_shared<reference>(parsePath(s.pieces[0][0].text, sep, maxIdx, enableNumKeys));
    return nullptr;
  }
  std::vector<Evaler> es;
  for (auto& p : s.pieces[0]) es.push_back(Finish(p));
  out = std::make_shared<expansionSingle>(std::make_shared<splice>(std::move(es)), sep);
  return nullptr;
}

}  // namespace

Err parseSplice(const std::string& text, const std::string& sep, int64_t maxIdx, bool enableNumKeys,
                std::shared_ptr<const varEvaler>& out) {
  std::vector<parseState> stack(1);
  for (const token& t : lexer(text)) {
    parseState& top = stack.back();
    switch (t.typ) {
      case TokenType::Text: AddText(top.pieces[top.st], t.val); break;
      case TokenType::Open: {
        parseState s;
        s.isvar = true;
        stack.push_back(std::move(s));
        break;
      }
      case TokenType::Operator:
        if (top.st == 1) {
          AddText(top.pieces[1], t.val);
        } else {
          top.st = 1;
          top.op = t.val;
        }
        break;
      case TokenType::Close: {
        Evaler e;
        if (Err err = finalize(top, sep, maxIdx, enableNumKeys, e)) return err;
        stack.pop_back();
        parseState& outer = stack.back();
        Piece p;
        p.e = e;
        outer.pieces[outer.st].push_back(std::move(p));
        break;
      }
    }
  }
  if (stack.size() > 1) return MakeError("missing '}'");
  auto& pieces = stack[0].pieces[0];
  if (pieces.size() == 1) {
    out = Finish(pieces[0]);
  } else {
    std::vector<Evaler> es;
    for (auto& p : pieces) es.push_back(Finish(p));
    out = std::make_shared<splice>(std::move(es));
  }
  return nullptr;
}

ValuePtr dynamicFromSplice(const Context& ctx, const MetaPtr& meta, std::shared_ptr<const varEvaler> e) {
  if (auto c = dynamic_cast<const constExp*>(e.get())) return Value::newString(ctx, meta, c->text());
  if (auto r = dynamic_cast<const reference*>(e.get()))
    return Value::newDyn(ctx, meta, std::make_shared<refDynValue>(r->Path));
  return Value::newDyn(ctx, meta, std::make_shared<spliceDynValue>(std::move(e)));
}

Err parseValue(const Context& ctx, const MetaPtr& meta, Options& opts, const std::string& text,
               parse::Config settings, ValuePtr& out) {
  out.reset();
  if (opts.noParse) return raiseNoParse(ctx, meta);
  if (opts.ignoreCommas) settings.IgnoreCommas = true;
  Any v;
  if (Err e = parse::ValueWithConfig(text, settings, v)) return e;
  switch (v.v.index()) {
    case 0: {
      bool blank = text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
      out = blank ? Value::newString(ctx, meta, text) : Value::newNil(ctx, meta);
      return nullptr;
    }
    case 1: out = Value::newBool(ctx, meta, std::get<bool>(v.v)); return nullptr;
    case 2: out = Value::newInt(ctx, meta, std::get<int64_t>(v.v)); return nullptr;
    case 3: out = Value::newUint(ctx, meta, std::get<uint64_t>(v.v)); return nullptr;
    case 4: out = Value::newFloat(ctx, meta, std::get<double>(v.v)); return nullptr;
    case 5: out = Value::newString(ctx, meta, std::get<std::string>(v.v)); return nullptr;
    default: break;
  }
  ConfigPtr c;
  if (Err e = normalizeAny(opts, v, c)) return e;
  c->ctx = ctx;
  c->metadata = meta;
  out = Value::newSub(c);
  return nullptr;
}

}  // namespace kelvara

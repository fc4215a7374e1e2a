#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "Error.h"

namespace kelvara {

class Config;
class Value;
using ConfigPtr = std::shared_ptr<Config>;
using ValuePtr = std::shared_ptr<Value>;
struct Options;
struct TypeInfo;
using Option = std::function<void(Options&)>;
using OptionList = std::vector<Option>;

// A value of a described type: its description and its storage.
struct TypedRef {
  const TypeInfo* t = nullptr;
  void* p = nullptr;
};

// A plain value: what reify gives and what an any-value destination holds.
struct Any {
  using List = std::vector<Any>;
  using Dict = std::map<std::string, Any>;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Dict> v;

  Any() = default;
  template <class T>
  Any(T x) : v(std::move(x)) {}
  bool IsNull() const { return v.index() == 0; }
  bool operator==(const Any& o) const { return v == o.v; }
};

// Where a value sits: the node that holds it and its key (or index as decimal text).
struct Context {
  std::weak_ptr<Config> parent;
  std::string field;
  std::string path(const std::string& sep) const;
  std::string pathOf(const std::string& field, const std::string& sep) const;
};

enum class ValueKind : uint8_t { Nil, Bool, Int, Uint, Float, String, Sub, Dynamic };

// The native type of a value, as typ reports it.
enum class NativeType : uint8_t { Bool, Int, Uint, Float, String, Config };
struct TypeName {
  std::string name;
  NativeType native;
};

// What a dynamic value computes on access (references, splices).
class DynValue {
 public:
  virtual ~DynValue() = default;
  virtual std::string String() const = 0;
  virtual Err getValue(const Context& ctx, const MetaPtr& meta, Options& opts, ValuePtr& out) const = 0;
};

class Value : public std::enable_shared_from_this<Value> {
 public:
  static ValuePtr newNil(Context ctx, MetaPtr meta);
  static ValuePtr newBool(Context ctx, MetaPtr meta, bool b);
  static ValuePtr newInt(Context ctx, MetaPtr meta, int64_t i);
  static ValuePtr newUint(Context ctx, MetaPtr meta, uint64_t u);
  static ValuePtr newFloat(Context ctx, MetaPtr meta, double f);
  static ValuePtr newString(Context ctx, MetaPtr meta, std::string s);
  static ValuePtr newSub(ConfigPtr c);
  static ValuePtr newDyn(Context ctx, MetaPtr meta, std::shared_ptr<const DynValue> dyn);

  ValueKind kind() const { return kind_; }
  bool isNil() const { return kind_ == ValueKind::Nil; }

  const Context& GetContext() const;
  Err Len(Options& opts, int64_t& out);
  void SetContext(Context ctx);
  bool canCache() const { return kind_ != ValueKind::Sub && kind_ != ValueKind::Dynamic; }
  ValuePtr cpy(Context ctx) const;
  MetaPtr meta() const;
  void setMeta(MetaPtr m);
  Err reify(Options& opts, Any& out);
  Err toBool(Options& opts, bool& out);
  Err toConfig(Options& opts, ConfigPtr& out);
  Err toFloat(Options& opts, double& out);
  Err toInt(Options& opts, int64_t& out);
  Err toString(Options& opts, std::string& out);
  Err toUint(Options& opts, uint64_t& out);
  Err typ(Options& opts, TypeName& out);
  // Dynamic values: the resolved value (through the operation's cache); others: themselves.
  Err resolve(Options& opts, ValuePtr& out);

  // Payloads, for the operations of this library.
  bool b() const { return b_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  const std::string& s() const { return s_; }
  const ConfigPtr& sub() const { return c_; }
  const std::shared_ptr<const DynValue>& dyn() const { return dyn_; }
  const std::string& id() const { return s_; }

  std::string path() const { return GetContext().path("."); }

 private:
  friend struct ValueAccess;
  ValueKind kind_ = ValueKind::Nil;
  Context ctx_;
  MetaPtr meta_;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;  // text payload, or the cache id of a dynamic value
  ConfigPtr c_;
  std::shared_ptr<const DynValue> dyn_;
};

struct Fields {
  std::optional<std::unordered_map<std::string, ValuePtr>> d;
  std::optional<std::vector<ValuePtr>> a;
};

class Config : public std::enable_shared_from_this<Config> {
 public:
  // An empty configuration without parent, field name or metadata.
  static ConfigPtr New();

  Context ctx;
  MetaPtr metadata;
  std::shared_ptr<Fields> fields = std::make_shared<Fields>();

  // name is a path under the options' separator; idx < 0 means no index.
  Err Has(const std::string& name, int idx, bool& out, const OptionList& opts = {});
  Err String(const std::string& name, int idx, std::string& out, const OptionList& opts = {});
  Err Uint(const std::string& name, int idx, uint64_t& out, const OptionList& opts = {});
  Err Child(const std::string& name, int idx, ConfigPtr& out, const OptionList& opts = {});
  Err getField(const std::string& name, int idx, Options& opts, ValuePtr& out);
  Err setField(const std::string& name, int idx, ValuePtr v, const OptionList& opts = {});
  Err SetChild(const std::string& name, int idx, ConfigPtr c, const OptionList& opts = {});
  Err SetString(const std::string& name, int idx, std::string s, const OptionList& opts = {});

  // Lays a source over this node: a configuration, a plain dictionary or list, or a described
  // record (Types.h makes the typed reference). A null source changes nothing.
  Err Merge(const ConfigPtr& src, const OptionList& opts = {});
  Err Merge(const Any& src, const OptionList& opts = {});
  Err Merge(TypedRef src, const OptionList& opts = {});

  // Copies the tree into a described destination; to.p must designate its storage.
  Err Unpack(TypedRef to, const OptionList& opts = {});

  // Counts of the two parts, for tests and callers that walk a tree.
  size_t dictSize() const { return fields->d ? fields->d->size() : 0; }
  size_t arraySize() const { return fields->a ? fields->a->size() : 0; }
  ValuePtr entry(const std::string& key) const;
};

// Stores at an index, growing the array with nils; append copies to the end.
void setAt(const ConfigPtr& parent, size_t idx, ValuePtr v);
void append(const ConfigPtr& parent, const std::vector<ValuePtr>& values);

// The top of the tree that holds the node.
ConfigPtr cfgRoot(ConfigPtr c);

}  // namespace kelvara

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Config.h"
#include "Parse.h"

namespace kelvara {

using configHandling = uint8_t;
constexpr configHandling handleDefault = 0;
constexpr configHandling handleMerge = 1;
constexpr configHandling handleReplace = 2;
constexpr configHandling handleAppend = 3;
constexpr configHandling handlePrepend = 4;
constexpr configHandling handleReplaceArrays = 5;

struct spliceValue {
  Err err;
  ValuePtr value;
};

class valueCache {
 public:
  Err cachedValue(const std::string& id, const std::function<Err(ValuePtr&)>& compute, ValuePtr& out);

 private:
  std::unordered_map<std::string, spliceValue> entries_;
};

class fieldSet {
 public:
  explicit fieldSet(std::shared_ptr<fieldSet> parent = nullptr) : parent_(std::move(parent)) {}
  bool Has(const std::string& name) const;
  bool AddNew(const std::string& name);
  void Remove(const std::string& name) { fields_.erase(name); }
  const std::shared_ptr<fieldSet>& parent() const { return parent_; }

 private:
  std::unordered_set<std::string> fields_;
  std::shared_ptr<fieldSet> parent_;
};
std::shared_ptr<fieldSet> newFieldSet(std::shared_ptr<fieldSet> parent);

// A lookup for references that the tree cannot answer (environment variables).
using Resolver = std::function<Err(const std::string& name, std::string& text, parse::Config& settings)>;

struct Options {
  std::string tag = "config";
  std::string validatorTag = "validate";
  std::string pathSep;
  MetaPtr meta;
  std::vector<ConfigPtr> env;
  std::vector<Resolver> resolvers;
  bool varexp = false;
  bool noParse = false;
  int64_t maxIdx = 1024;
  bool enableNumKeys = false;
  configHandling configValueHandling = handleDefault;
  ConfigPtr fieldHandlingTree;
  std::shared_ptr<valueCache> parsed = std::make_shared<valueCache>();
  std::shared_ptr<fieldSet> activeFields = std::make_shared<fieldSet>();
  bool ignoreCommas = false;
};

Options makeOptions(const OptionList& opts);

Option PathSep(std::string sep);
Option MetaData(std::string source);
// Plain functions rather than option objects, so that option lists built during static
// initialisation elsewhere see them.
void doResolveEnv(Options& o);
void doVarExp(Options& o);
void MergeReplace(Options& o);
void MergeReplaceArrays(Options& o);
void MergeAppend(Options& o);
void MergePrepend(Options& o);
Option FieldsMerge(const std::vector<std::string>& names);
Option FieldsReplace(const std::vector<std::string>& names);
Option FieldsAppend(const std::vector<std::string>& names);
Option FieldsPrepend(const std::vector<std::string>& names);

// One path component: a dictionary key or an array index.
struct field {
  bool isIdx = false;
  std::string name;
  int64_t i = 0;
  Err GetValue(Options& opts, const ValuePtr& current, ValuePtr& out) const;
  Err SetValue(Options& opts, const ValuePtr& parent, ValuePtr v) const;
  std::string String() const;
};

struct cfgPath {
  std::vector<field> fields;
  std::string sep;
  std::string String() const;
  Err Has(Options& opts, const ConfigPtr& root, bool& out) const;
  Err GetValue(Options& opts, const ConfigPtr& root, ValuePtr& out) const;
  Err SetValue(Options& opts, const ConfigPtr& root, ValuePtr v) const;
};

cfgPath parsePath(const std::string& text, const std::string& sep, int64_t maxIdx, bool enableNumKeys);
cfgPath parsePathIdx(const std::string& name, int idx, const Options& opts);
field parseField(const std::string& text, int64_t maxIdx, bool enableNumKeys);

}  // namespace kelvara

#pragma once

// Operations shared by the parts of the library; not for callers.

#include <string>

#include "Config.h"
#include "Options.h"

namespace kelvara {

std::string pathInside(const ConfigPtr& cfg, const std::string& name);

Err raiseDuplicateKey(const ConfigPtr& cfg, const std::string& name);
Err raiseMissing(const ConfigPtr& cfg, const std::string& name);
Err raiseMissingMsg(const ConfigPtr& cfg, const std::string& name, const std::string& message);
Err raiseInvalidTopLevelType(const std::string& typeName, const MetaPtr& meta);
Err raiseKeyInvalidTypeUnpack(const std::string& typeName, const ConfigPtr& cfg);
Err raiseKeyInvalidTypeMerge(const ConfigPtr& cfg, const std::string& typeName);
Err raiseSquashNeedsObject(const ConfigPtr& cfg, const Options& opts, const std::string& field,
                           const std::string& typeName);
Err raiseInlineNeedsObject(const ConfigPtr& cfg, const std::string& field, const std::string& typeName);
Err raiseUnsupportedInputType(const Context& ctx, const MetaPtr& meta, const std::string& typeName,
                              const std::string& literal);
Err raiseNoParse(const Context& ctx, const MetaPtr& meta);
Err raiseToTypeNotSupported(Options& opts, const ValuePtr& v, const std::string& typeName);
Err raiseArraySize(const Context& ctx, const MetaPtr& meta, int64_t n, int64_t min);
Err raiseConversion(Options& opts, const ValuePtr& v, Err err, const std::string& to);
Err raiseExpectedObject(Options& opts, const ValuePtr& v);
Err raiseInvalidDuration(const ValuePtr& v, Err err);
Err raiseValidation(const Context& ctx, const MetaPtr& meta, const std::string& field, Err err);
Err raiseInvalidRegexp(const ValuePtr& v, Err err);
Err raiseParseSplice(const Context& ctx, const MetaPtr& meta, Err err);
Err raiseCyclicErr(const std::string& field);

// Merging and normalisation.
Err mergeConfig(Options& opts, const ConfigPtr& to, const ConfigPtr& from);
Err normalize(Options& opts, TypedRef src, ConfigPtr& out);
Err normalizeAny(Options& opts, const Any& src, ConfigPtr& out);
ValuePtr normalizeString(const Context& ctx, Options& opts, const std::string& text, Err& err);

// Reading texts with references: the splice parser.
class varEvaler;
Err parseSplice(const std::string& text, const std::string& sep, int64_t maxIdx, bool enableNumKeys,
                std::shared_ptr<const varEvaler>& out);
ValuePtr dynamicFromSplice(const Context& ctx, const MetaPtr& meta, std::shared_ptr<const varEvaler> e);

// A parsed plain value turned into a tree value at the given place.
Err parseValue(const Context& ctx, const MetaPtr& meta, Options& opts, const std::string& text,
               parse::Config settings, ValuePtr& out);

// Restores the active name set when a scope ends.
class ActiveFieldsScope {
 public:
  explicit ActiveFieldsScope(Options& opts) : opts_(opts), saved_(opts.activeFields) {}
  ~ActiveFieldsScope() { opts_.activeFields = saved_; }
  ActiveFieldsScope(const ActiveFieldsScope&) = delete;
  ActiveFieldsScope& operator=(const ActiveFieldsScope&) = delete;
  const std::shared_ptr<fieldSet>& saved() const { return saved_; }

 private:
  Options& opts_;
  std::shared_ptr<fieldSet> saved_;
};

}  // namespace kelvara

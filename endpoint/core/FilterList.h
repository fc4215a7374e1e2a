#pragma once

#include <memory>
#include <vector>

#include "StatusCode.h"

namespace Value {
class Map;
}

namespace FilterLib {

// One compiled filter over an event document.
class CompiledFilter {
 public:
  virtual ~CompiledFilter() = default;
  virtual bool Matches(const Value::Map& document) const = 0;
};

// A compiled filter list: it matches a document when at least one of its filters does.
// Read-only once built, so any number of threads may match at once; Load and Clear need the
// list to themselves.
class FilterList {
 public:
  // Compiles a filter-list document's "entries" into filters added to list; non-zero on a
  // malformed document. Set once by the filter-list compiler.
  using Loader = StatusCode (*)(FilterList& list, const Value::Map& document);
  static void SetLoader(Loader loader);

  // Replaces the filters with those compiled from the document. NotImplemented while no
  // compiler is set; after any failure the list is empty.
  StatusCode Load(const Value::Map& document);
  void Add(std::shared_ptr<const CompiledFilter> filter);
  bool Matches(const Value::Map& document) const;
  void Clear() { filters_.clear(); }
  bool IsEmpty() const { return filters_.empty(); }
  const std::vector<std::shared_ptr<const CompiledFilter>>& Filters() const { return filters_; }

 private:
  std::vector<std::shared_ptr<const CompiledFilter>> filters_;
};

}  // namespace FilterLib

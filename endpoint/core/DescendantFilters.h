#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RwLock.h"
#include "StatusCode.h"

namespace Value {
class Map;
}

namespace FilterLib {

// One compiled filter over an event document.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool Matches(const Value::Map& document) const = 0;
};

// A compiled filter list: it matches a document when at least one of its filters does.
// Read-only once built, so any number of threads may match at once.
class FilterList {
 public:
  void Add(std::shared_ptr<const Filter> filter);
  bool Matches(const Value::Map& document) const;
  bool IsEmpty() const { return filters_.empty(); }

 private:
  std::vector<std::shared_ptr<const Filter>> filters_;
};

}  // namespace FilterLib

// The nested filter lists that ancestry tests of the filter lists refer to, each under the id
// it was registered with. Lookups share the lock; a registration waits for them.
class DescendantFilterRegistry {
 public:
  static DescendantFilterRegistry& Instance();

  // Replaces a list registered earlier under the same id.
  void Register(const std::string& id, std::shared_ptr<const FilterLib::FilterList> list);
  void Unregister(const std::string& id);

  // The ids, in byte order, of the registered lists that match the document; whatever ids
  // held before is replaced.
  StatusCode MatchDescendantFilters(const Value::Map& document, std::vector<std::string>& ids);

 private:
  RwLock lock_;
  std::map<std::string, std::shared_ptr<const FilterLib::FilterList>> lists_;
};

#pragma once

#include <cstdint>
#include <functional>

#include "FilterList.h"
#include "RwLock.h"

namespace Value {
class Map;
}

// The user and the global event filter lists, replaced whole by the policy core when an
// event-filter-list artifact arrives, matched by the event document sender. One lock guards
// both.
class EventFilterList {
 public:
  static EventFilterList& Global();

  void SetUser(FilterLib::FilterList list);
  void SetGlobal(FilterLib::FilterList list);
  // Swaps in the list built from a document together with the number of its "entries".
  void Replace(bool global, FilterLib::FilterList list, uint64_t entryCount);
  void Clear();

  uint64_t UserEntryCount() const;
  uint64_t GlobalEntryCount() const;

  // The user list, or else the global one, matches the document.
  bool Matches(const Value::Map& document) const;
  // Hands the global list to read under the lists' read lock, so that a replacement waits for
  // it; InvalidState while none is loaded.
  StatusCode ReadGlobal(const std::function<StatusCode(const FilterLib::FilterList&)>& read) const;

 private:
  mutable RwLock lock_;
  FilterLib::FilterList user_;
  FilterLib::FilterList global_;
  uint64_t userEntryCount_ = 0;
  uint64_t globalEntryCount_ = 0;
};

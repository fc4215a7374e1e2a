#pragma once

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
  void Clear();

  // The user list, or else the global one, matches the document.
  bool Matches(const Value::Map& document) const;

 private:
  mutable RwLock lock_;
  FilterLib::FilterList user_;
  FilterLib::FilterList global_;
};

#include "EventFilterList.h"

#include <utility>

EventFilterList& EventFilterList::Global() {
  static auto* lists = new EventFilterList();
  return *lists;
}

void EventFilterList::SetUser(FilterLib::FilterList list) {
  {
    WriteLocked locked(lock_);
    std::swap(user_, list);
  }
}

void EventFilterList::SetGlobal(FilterLib::FilterList list) {
  {
    WriteLocked locked(lock_);
    std::swap(global_, list);
  }
}

void EventFilterList::Clear() {
  SetUser(FilterLib::FilterList());
  SetGlobal(FilterLib::FilterList());
}

bool EventFilterList::Matches(const Value::Map& document) const {
  ReadLocked locked(lock_);
  return user_.Matches(document) || global_.Matches(document);
}

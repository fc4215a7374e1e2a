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

void EventFilterList::Replace(bool global, FilterLib::FilterList list, uint64_t entryCount) {
  {
    WriteLocked locked(lock_);
    std::swap(global ? global_ : user_, list);
    (global ? globalEntryCount_ : userEntryCount_) = entryCount;
  }
}

void EventFilterList::Clear() {
  Replace(false, FilterLib::FilterList(), 0);
  Replace(true, FilterLib::FilterList(), 0);
}

uint64_t EventFilterList::UserEntryCount() const {
  ReadLocked locked(lock_);
  return userEntryCount_;
}

uint64_t EventFilterList::GlobalEntryCount() const {
  ReadLocked locked(lock_);
  return globalEntryCount_;
}

bool EventFilterList::Matches(const Value::Map& document) const {
  ReadLocked locked(lock_);
  return user_.Matches(document) || global_.Matches(document);
}

StatusCode EventFilterList::ReadGlobal(
    const std::function<StatusCode(const FilterLib::FilterList&)>& read) const {
  ReadLocked locked(lock_);
  if (global_.IsEmpty()) return StatusCode::InvalidState;
  return read(global_);
}

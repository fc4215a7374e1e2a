#include "Trust.h"

#include <utility>

#include "Log.h"
#include "RwLock.h"
#include "TraceStatus.h"

namespace Trust {

namespace {

struct Lists {
  // Many threads ask without pause; a reload must still get its turn.
  RwLock lock{RwLock::PreferWriters{}};
  FilterLib::FilterList user;
  FilterLib::FilterList global;
  bool userTrustChecksDisabled = false;
};

// Never destroyed: threads still running at exit keep asking.
Lists& State() {
  static auto* lists = new Lists();
  return *lists;
}

StatusCode Build(const Value::Map& document, FilterLib::FilterList& list) {
  const StatusCode status = list.Load(document);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    list.Clear();
  }
  return status;
}

}  // namespace

StatusCode Set(const Value::Map* user, const Value::Map* global) {
  if (user == nullptr && global == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  StatusCode result = StatusCode::Success;
  FilterLib::FilterList userList, globalList;
  if (user != nullptr) {
    const StatusCode status = Build(*user, userList);
    if (status != StatusCode::Success) result = status;
  }
  if (global != nullptr) {
    const StatusCode status = Build(*global, globalList);
    if (status != StatusCode::Success) result = status;
  }
  Lists& lists = State();
  {
    WriteLocked locked(lists.lock);
    if (user != nullptr) std::swap(lists.user, userList);
    if (global != nullptr) std::swap(lists.global, globalList);
  }
  // The replaced lists are freed here, outside the lock.
  return result;
}

void SetLists(FilterLib::FilterList user, FilterLib::FilterList global) {
  Lists& lists = State();
  WriteLocked locked(lists.lock);
  std::swap(lists.user, user);
  std::swap(lists.global, global);
}

void Clear(bool global) {
  FilterLib::FilterList empty;
  Lists& lists = State();
  WriteLocked locked(lists.lock);
  std::swap(global ? lists.global : lists.user, empty);
}

void Reset() {
  SetLists(FilterLib::FilterList(), FilterLib::FilterList());
  SetUserTrustChecksDisabled(false);
}

void SetUserTrustChecksDisabled(bool disabled) {
  Lists& lists = State();
  WriteLocked locked(lists.lock);
  lists.userTrustChecksDisabled = disabled;
}

bool HasEntries() {
  Lists& lists = State();
  ReadLocked locked(lists.lock);
  return !lists.user.IsEmpty() || !lists.global.IsEmpty();
}

bool IsTrusted(const Value::Map& document) {
  Lists& lists = State();
  ReadLocked locked(lists.lock);
  if (lists.userTrustChecksDisabled) return false;
  return lists.user.Matches(document) || lists.global.Matches(document);
}

}  // namespace Trust

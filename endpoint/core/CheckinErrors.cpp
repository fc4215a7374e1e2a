#include "CheckinErrors.h"

#include <algorithm>

#include "Log.h"
#include "RwLock.h"
#include "StatusCode.h"

namespace AgentContext {

namespace {

RwLock& ListLock() {
  static auto* lock = new RwLock();
  return *lock;
}
std::vector<int32_t>& List() {
  static auto* list = new std::vector<int32_t>();
  return *list;
}

}  // namespace

void SetCheckinError(int32_t code) {
  WriteLocked locked(ListLock());
  if (std::find(List().begin(), List().end(), code) == List().end()) List().push_back(code);
}

void UnsetCheckinError(int32_t code) {
  WriteLocked locked(ListLock());
  List().erase(std::remove(List().begin(), List().end(), code), List().end());
}

void ClearCheckinErrors() {
  WriteLocked locked(ListLock());
  for (const int32_t code : List())
    NV_LOG(LogInfo, "Clearing checkin error: %s (%d)", StatusCode::GetName(code), code);
  List().clear();
}

std::vector<int32_t> CheckinErrors() {
  ReadLocked locked(ListLock());
  return List();
}

}  // namespace AgentContext

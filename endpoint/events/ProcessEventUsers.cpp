#include <string>

#include "Event.h"
#include "UserGroupCache.h"

// Each field is read or written under its own hold of the lock, never across a lookup: the
// name stored is the one found for the id read.

void ProcessEvent::ResolveUserNames() {
  std::string name;
  if (HasRuid() && UserGroupCache::GetUserName(GetRuid(), name) == StatusCode::Success) {
    SetRealUserName(std::move(name));
  } else {
    ClearRealUserName();
    ClearProcessRealUserId();
    ClearProcessRealUserName();
  }
  name.clear();
  if (HasEuid() && UserGroupCache::GetUserName(GetEuid(), name) == StatusCode::Success) {
    SetEffectiveUserName(std::move(name));
  } else {
    ClearEffectiveUserName();
    ClearProcessEffectiveUserId();
    ClearProcessEffectiveUserName();
  }
  if (HasRuid()) SetProcessRealUserId(GetRuid());
  if (HasEuid()) SetProcessEffectiveUserId(GetEuid());
  if (HasRealUserName()) SetProcessRealUserName(GetRealUserName());
  if (HasEffectiveUserName()) SetProcessEffectiveUserName(GetEffectiveUserName());
}

void ProcessEvent::ResolveGroupNames() {
  std::string name;
  if (HasRgid() && UserGroupCache::GetGroupName(GetRgid(), name) == StatusCode::Success) {
    SetRealGroupName(std::move(name));
  } else {
    ClearRealGroupName();
    ClearProcessRealGroupId();
    ClearProcessRealGroupName();
  }
  name.clear();
  if (HasEgid() && UserGroupCache::GetGroupName(GetEgid(), name) == StatusCode::Success) {
    SetEffectiveGroupName(std::move(name));
  } else {
    ClearEffectiveGroupName();
    ClearProcessEffectiveGroupId();
    ClearProcessEffectiveGroupName();
  }
  if (HasRgid()) SetProcessRealGroupId(GetRgid());
  if (HasEgid()) SetProcessEffectiveGroupId(GetEgid());
  if (HasRealGroupName()) SetProcessRealGroupName(GetRealGroupName());
  if (HasEffectiveGroupName()) SetProcessEffectiveGroupName(GetEffectiveGroupName());
}

#include "Log.h"
#include "ProcessCache.h"
#include "Value.h"

bool ProcessCache::FillAlertProcess(Value::Map& section, bool withAncestry) {
  Value::Map ext;
  bool needAncestry = false;
  if (withAncestry) {
    section.GetOrAddMap("Ext", ext);
    size_t length = 0;
    needAncestry = ext.GetVectorSize("ancestry", length) != StatusCode::Success || length == 0;
  }
  const bool hasEntityId = section.Contains("entity_id");
  if (!needAncestry && hasEntityId) return true;
  uint64_t pid = 0;
  if (section.GetU64("pid", pid) != StatusCode::Success) return false;

  std::string entityId;
  TextList ancestry;
  {
    ReadLocked locked(lock_);
    std::shared_ptr<ProcessCacheEntry> entry;
    if (FindByPid(static_cast<uint32_t>(pid), entry, true) == StatusCode::Success) {
      if (entry->HasUniquePid()) entityId = entry->GetUniquePid();
      if (entry->HasProcessAncestry()) ancestry = entry->GetProcessAncestry();
    } else {
      std::set<std::string> ids;
      const StatusCode status = tree.GetEntityIds(static_cast<uint32_t>(pid), ids);
      if (status != StatusCode::Success) {
        NV_TRACE_CLEANUP(status);
      } else if (!ids.empty()) {
        entityId = *ids.begin();
      }
    }
  }

  bool ready = true;
  // An ancestry the section already has is kept as it is, never extended twice.
  if (needAncestry) {
    Value::Vector* list = nullptr;
    if (ext.GetOrAddVector("ancestry", list) != StatusCode::Success) {
      ready = false;
    } else {
      ready = !ancestry.empty();
      for (std::string& id : ancestry) list->PushString(std::move(id), true);
    }
  }
  if (!hasEntityId) {
    if (entityId.empty()) {
      ready = false;
    } else {
      section.SetString("entity_id", entityId);
    }
  }
  return ready;
}

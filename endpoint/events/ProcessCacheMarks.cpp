#include <algorithm>
#include <utility>

#include "EventOptions.h"
#include "FilterList.h"
#include "Hash.h"
#include "Log.h"
#include "ProcessCache.h"
#include "Trust.h"
#include "Value.h"

StatusCode ProcessCache::AddDescendantFilter(const Value::Map& filter, std::string& id) {
  auto list = std::make_shared<FilterLib::FilterList>();
  const std::string json = filter.ToJson();
  Value::Map working;
  StatusCode status = working.CopyFrom(filter);
  if (status == StatusCode::Success) status = list->Load(working);
  DigestSet digests;
  if (status == StatusCode::Success) {
    status = Hash::ComputeDigests(json.data(), json.size(), digests, false, false, true);
  }
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  id = digests.sha256;
  std::shared_ptr<FilterLib::FilterList> replaced;
  {
    WriteLocked locked(filters_lock);
    auto& slot = descendant_filters[id];
    replaced = std::move(slot);
    slot = std::move(list);
  }
  return StatusCode::Success;
}

void ProcessCache::MatchDescendantFilters(const Value::Map& document,
                                          std::vector<std::string>& ids) {
  ReadLocked locked(filters_lock);
  for (const auto& [id, list] : descendant_filters) {
    if (list && list->Matches(document)) ids.push_back(id);
  }
}

bool ProcessCache::HasDescendantFilters() {
  ReadLocked locked(filters_lock);
  return !descendant_filters.empty();
}

bool ProcessCache::MarkEntry(ProcessCacheEntry& entry) {
  Value::Map document;
  const StatusCode status = entry.CopyDocument(document, 0, 0, 0);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return false;
  }
  std::vector<std::string> matched;
  MatchDescendantFilters(document, matched);
  if (matched.empty()) return true;
  ScopedLock marking(entry.marksMutex_);
  if (entry.HasDescendentOfDirectMatches()) {
    TextList held = entry.GetDescendentOfDirectMatches();
    matched.insert(matched.end(), held.begin(), held.end());
  }
  std::sort(matched.begin(), matched.end());
  matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
  entry.SetDescendentOfDirectMatches(std::move(matched));
  return true;
}

void ProcessCache::MarkDescendantMatches() {
  std::vector<std::shared_ptr<ProcessCacheEntry>> entries;
  SnapshotEntries(entries, false);
  for (const auto& entry : entries) MarkEntry(*entry);
}

StatusCode ProcessCache::RefreshTrust() {
  // The documents are copied and matched outside the cache lock, so the enrichment thread
  // keeps going while up to a full table of entries is examined.
  std::vector<std::shared_ptr<ProcessCacheEntry>> entries;
  SnapshotEntries(entries, false);
  const uint8_t sessionData = EventOptions::Global().SessionData.Get() ? 1 : 0;
  for (const auto& entry : entries) {
    Value::Map document;
    const StatusCode status = entry->CopyDocument(document, sessionData, 0, 0);
    if (status != StatusCode::Success) {
      // Without its document the process cannot be judged; its mark stays as it was.
      NV_TRACE_CLEANUP(status);
      continue;
    }
    if (Trust::HasEntries() && Trust::IsTrusted(document)) {
      entry->SetTrusted(true);
    } else {
      entry->ClearTrusted();
    }
    entry->MarkDocumentDirty();
  }
  return StatusCode::Success;
}

#include "support/CacheEntries.h"

#include <vector>

#include "Value.h"

std::shared_ptr<ProcessCacheEntry> MakeEntry(uint32_t pid, const std::string& entityId,
                                             const std::string& parentId) {
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetPid(static_cast<int32_t>(pid));
  entry->SetUniquePid(entityId);
  if (!parentId.empty()) entry->SetUniqueParentPid(parentId);
  return entry;
}

StatusCode DocumentedEntry::WriteKdsDocument(uint8_t o1, uint8_t, uint8_t) {
  lastSessionData.store(o1);
  ResetCachedDocument();
  if (HasProcessName()) CachedDocument.SetAtPath("process.name", true, GetProcessName());
  if (HasUniquePid()) CachedDocument.SetAtPath("process.entity_id", true, GetUniquePid());
  MarkDocumentClean();
  return StatusCode::Success;
}

std::shared_ptr<DocumentedEntry> MakeDocumentedEntry(uint32_t pid, const std::string& entityId,
                                                     const std::string& name) {
  auto entry = std::make_shared<DocumentedEntry>();
  entry->SetPid(static_cast<int32_t>(pid));
  entry->SetUniquePid(entityId);
  entry->SetProcessName(name);
  return entry;
}

namespace {

class NameIs : public FilterLib::CompiledFilter {
 public:
  explicit NameIs(std::string name) : name_(std::move(name)) {}
  bool Matches(const Value::Map& document) const override {
    std::string name;
    return document.GetAtPath("process.name", name) == StatusCode::Success && name == name_;
  }

 private:
  std::string name_;
};

}  // namespace

std::shared_ptr<const FilterLib::CompiledFilter> NameFilter(std::string name) {
  return std::make_shared<NameIs>(std::move(name));
}

StatusCode LoadNameFilters(FilterLib::FilterList& list, const Value::Map& document) {
  std::vector<std::string> names;
  if (document.GetStringVector("entries", names) != StatusCode::Success) {
    return StatusCode::InvalidParameter;
  }
  for (auto& name : names) list.Add(NameFilter(std::move(name)));
  return StatusCode::Success;
}

Value::Map NameFilterDocument(const std::set<std::string>& names) {
  Value::Map document;
  document.SetStringVector("entries", std::vector<std::string>(names.begin(), names.end()));
  return document;
}

CacheTables TablesOf(ProcessCache& cache) {
  CacheTables tables;
  cache.LiveEntries().ForEach([&](uint32_t pid, const std::shared_ptr<ProcessCacheEntry>& e) {
    tables.live[pid] = e->GetUniquePid();
  });
  cache.RetiredEntries().ForEach([&](uint32_t pid, const std::shared_ptr<ProcessCacheEntry>& e) {
    tables.retired[pid] = e->GetUniquePid();
  });
  for (auto& id : cache.Tree().EntityIds()) tables.tree.insert(id);
  return tables;
}

std::string Describe(const CacheTables& tables) {
  std::string text = "live {";
  for (const auto& [pid, id] : tables.live) text += " " + std::to_string(pid) + ":" + id;
  text += " } retired {";
  for (const auto& [pid, id] : tables.retired) text += " " + std::to_string(pid) + ":" + id;
  text += " } tree {";
  for (const auto& id : tables.tree) text += " " + id;
  return text + " }";
}

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "FilterList.h"
#include "ProcessCache.h"

// An entry with pid, entity id and, when given, parent entity id.
std::shared_ptr<ProcessCacheEntry> MakeEntry(uint32_t pid, const std::string& entityId,
                                             const std::string& parentId = "");

// An entry whose document holds process.name and process.entity_id, standing in for the
// process event's document writer. Records the session-data option it was last asked with.
class DocumentedEntry : public ProcessCacheEntry {
 public:
  StatusCode WriteKdsDocument(uint8_t o1, uint8_t o2, uint8_t o3) override;
  std::atomic<int> lastSessionData{-1};
};
// An entry whose document cannot be written.
class UndocumentedEntry : public ProcessCacheEntry {
 public:
  StatusCode WriteKdsDocument(uint8_t, uint8_t, uint8_t) override { return StatusCode::NotImplemented; }
};
std::shared_ptr<DocumentedEntry> MakeDocumentedEntry(uint32_t pid, const std::string& entityId,
                                                     const std::string& name);

// A filter matching documents whose process.name is the name.
std::shared_ptr<const FilterLib::CompiledFilter> NameFilter(std::string name);
// Filter-list compiler for tests: one filter per text of "entries", matching process.name.
StatusCode LoadNameFilters(FilterLib::FilterList& list, const Value::Map& document);
Value::Map NameFilterDocument(const std::set<std::string>& names);

// The cache's contents in comparable form.
struct CacheTables {
  std::map<uint32_t, std::string> live;
  std::map<uint32_t, std::string> retired;
  std::set<std::string> tree;
  bool operator==(const CacheTables& other) const {
    return live == other.live && retired == other.retired && tree == other.tree;
  }
};
CacheTables TablesOf(ProcessCache& cache);
std::string Describe(const CacheTables& tables);

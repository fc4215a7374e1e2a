#include "DescendantFilters.h"

#include <utility>

namespace FilterLib {

void FilterList::Add(std::shared_ptr<const Filter> filter) {
  if (filter) filters_.push_back(std::move(filter));
}

bool FilterList::Matches(const Value::Map& document) const {
  for (const auto& filter : filters_) {
    if (filter->Matches(document)) return true;
  }
  return false;
}

}  // namespace FilterLib

DescendantFilterRegistry& DescendantFilterRegistry::Instance() {
  static auto* registry = new DescendantFilterRegistry();
  return *registry;
}

void DescendantFilterRegistry::Register(const std::string& id,
                                        std::shared_ptr<const FilterLib::FilterList> list) {
  std::shared_ptr<const FilterLib::FilterList> replaced;
  WriteLocked locked(lock_);
  auto& slot = lists_[id];
  replaced = std::move(slot);
  slot = std::move(list);
}

void DescendantFilterRegistry::Unregister(const std::string& id) {
  std::shared_ptr<const FilterLib::FilterList> removed;
  WriteLocked locked(lock_);
  const auto found = lists_.find(id);
  if (found == lists_.end()) return;
  removed = std::move(found->second);
  lists_.erase(found);
}

StatusCode DescendantFilterRegistry::MatchDescendantFilters(const Value::Map& document,
                                                            std::vector<std::string>& ids) {
  std::vector<std::string> matched;
  {
    ReadLocked locked(lock_);
    for (const auto& [id, list] : lists_) {
      if (list && list->Matches(document)) matched.push_back(id);
    }
  }
  ids = std::move(matched);
  return StatusCode::Success;
}

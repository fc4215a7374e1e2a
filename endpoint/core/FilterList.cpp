#include "FilterList.h"

#include <atomic>
#include <utility>

#include "Log.h"

namespace FilterLib {

namespace {
std::atomic<FilterList::Loader> loader{nullptr};
}

void FilterList::SetLoader(Loader function) { loader.store(function); }

StatusCode FilterList::Load(const Value::Map& document) {
  filters_.clear();
  const Loader load = loader.load();
  if (load == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::NotImplemented);
    return StatusCode::NotImplemented;
  }
  FilterList compiled;
  const StatusCode status = load(compiled, document);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  filters_ = std::move(compiled.filters_);
  return StatusCode::Success;
}

void FilterList::Add(std::shared_ptr<const CompiledFilter> filter) {
  if (filter) filters_.push_back(std::move(filter));
}

bool FilterList::Matches(const Value::Map& document) const {
  for (const auto& filter : filters_) {
    if (filter->Matches(document)) return true;
  }
  return false;
}

}  // namespace FilterLib

#include "DescendantHooks.h"

#include <atomic>

#include "Log.h"

namespace FilterLib {

namespace {
std::atomic<DescendantFilterBuilder> builderHook{nullptr};
std::atomic<DescendantQuery> queryHook{nullptr};
}  // namespace

void SetDescendantHooks(DescendantFilterBuilder builder, DescendantQuery query) {
  builderHook.store(builder);
  queryHook.store(query);
}

StatusCode AddDescendantFilter(const Value::Map& filter, std::string& id) {
  const DescendantFilterBuilder builder = builderHook.load();
  if (builder == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::NotImplemented);
    return StatusCode::NotImplemented;
  }
  return builder(filter, id);
}

StatusCode IsDescendantOf(uint32_t pid, const std::string& entityId,
                          const std::vector<std::string>& filterIds, bool& result) {
  result = false;
  const DescendantQuery query = queryHook.load();
  if (query == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::NotImplemented);
    return StatusCode::NotImplemented;
  }
  return query(pid, entityId, filterIds, result);
}

}  // namespace FilterLib

#include "FilterListLoad.h"

#include <atomic>
#include <vector>

#include "FilterCompile.h"
#include "Log.h"
#include "RawQuery.h"
#include "VM_Document.h"
#include "Value.h"

namespace FilterLib {

bool CompiledSet::Run(size_t position, const Value::Map& document, bool& matched) const {
  auto& named = set->body->namedPrograms[position];
  RulqLib::VM::StackValue result;
  if (StatusCode status = RulqLib::VM::EvaluateOnDocument(named.program, document, result);
      status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return false;
  }
  if (result.present && result.AsBool()) {
    // Matching runs under the owner's shared lock; the counter is the one thing it writes.
    std::atomic_ref<uint64_t>(named.value).fetch_add(1, std::memory_order_relaxed);
    matched = true;
  }
  return true;
}

bool CompiledSet::MatchesEvery(const Value::Map& document) const {
  if (!set || !set->body) return false;
  bool matched = false;
  for (size_t i = 0; i < set->body->namedPrograms.size(); ++i)
    if (!Run(i, document, matched)) return false;
  return matched;
}

bool CompiledSet::Matches(const Value::Map& document) const {
  if (!index) return MatchesEvery(document);
  if (!set || !set->body) return false;
  // Not thread_local: a descendant test may match another list on this thread mid-run.
  std::vector<uint32_t> candidates;
  index->Candidates(document, candidates);
  bool matched = false;
  for (const uint32_t position : candidates)
    if (!Run(position, document, matched)) return false;
  return matched;
}

StatusCode LoadCompiledSet(const Value::Map& document,
                           std::shared_ptr<RulqLib::FilterLibCompat::CompiledExceptionList>& out,
                           std::shared_ptr<const FilterIndex>* index) {
  out.reset();
  if (index) index->reset();
  size_t count = 0;
  size_t accepted = 0;
  StatusCode status = document.GetVectorSize("entries", count);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Malformed filter list - failed to get filter entry count");
    NV_LOG(LogError, "Failed to compile filter list to rulq [%d::%s]", static_cast<int>(status),
           StatusCode::GetName(status));
    count = 0;
  } else {
    std::vector<Filter> filters;
    for (size_t i = 0; i < count; ++i) {
      Value::Map element;
      if (document.GetMapFromArray("entries", i, element) != StatusCode::Success) {
        NV_LOG(LogError, "Malformed filter list");
        continue;
      }
      Filter filter;
      if (RawQuery::Parse(element, i, filter) != StatusCode::Success) continue;
      filters.push_back(std::move(filter));
      ++accepted;
    }
    std::shared_ptr<RulqLib::FilterLibCompat::CompiledExceptionList> compiled;
    if (StatusCode compileStatus = RulqLib::FilterLibCompat::CompileExceptionList(filters, compiled);
        compileStatus != StatusCode::Success) {
      NV_LOG(LogError, "Failed to compile Rulq exception list with [%d::%s]",
             static_cast<int>(compileStatus), StatusCode::GetName(compileStatus));
    } else {
      out = std::move(compiled);
      if (index) *index = std::make_shared<const FilterIndex>(filters);
    }
  }
  NV_LOG(LogInfo, "Loaded %zu of %zu entries", accepted, count);
  return status;
}

StatusCode LoadFilterList(FilterList& list, const Value::Map& document) {
  list.Clear();
  std::shared_ptr<RulqLib::FilterLibCompat::CompiledExceptionList> compiled;
  std::shared_ptr<const FilterIndex> index;
  const StatusCode status = LoadCompiledSet(document, compiled, &index);
  if (compiled) list.Add(std::make_shared<CompiledSet>(std::move(compiled), std::move(index)));
  return status;
}

void InstallFilterListLoader() { FilterList::SetLoader(LoadFilterList); }

}  // namespace FilterLib

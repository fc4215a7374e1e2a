#pragma once

#include <memory>

#include "FilterIndex.h"
#include "FilterLibCompat.h"
#include "FilterList.h"

namespace FilterLib {

// A whole compiled list as one filter of a FilterList: every program that can match runs, so
// that each matching filter counts its hit; a program that fails to run makes the document not
// match. Without an index every program runs.
class CompiledSet : public CompiledFilter {
 public:
  explicit CompiledSet(std::shared_ptr<RulqLib::FilterLibCompat::CompiledExceptionList> setIn,
                       std::shared_ptr<const FilterIndex> indexIn = nullptr)
      : set(std::move(setIn)), index(std::move(indexIn)) {}
  bool Matches(const Value::Map& document) const override;
  // Runs every program whatever the index says.
  bool MatchesEvery(const Value::Map& document) const;

  const std::shared_ptr<RulqLib::FilterLibCompat::CompiledExceptionList> set;
  const std::shared_ptr<const FilterIndex> index;

 private:
  bool Run(size_t position, const Value::Map& document, bool& matched) const;
};

// Parses and compiles a list document; out stays null when "entries" is unreadable or a
// filter fails to compile. Non-zero only when "entries" is unreadable. When index is given, it
// receives the index of the compiled filters alongside out.
StatusCode LoadCompiledSet(const Value::Map& document,
                           std::shared_ptr<RulqLib::FilterLibCompat::CompiledExceptionList>& out,
                           std::shared_ptr<const FilterIndex>* index = nullptr);

// Parses and compiles a list document into list; non-zero only when "entries" is unreadable.
// A filter that fails to parse is left out; one that fails to compile leaves list empty.
StatusCode LoadFilterList(FilterList& list, const Value::Map& document);

// Makes FilterList::Load use LoadFilterList.
void InstallFilterListLoader();

}  // namespace FilterLib

#pragma once

#include <memory>

#include "FilterLibCompat.h"
#include "FilterList.h"

namespace FilterLib {

// A whole compiled list as one filter of a FilterList: every program runs, so that each
// matching filter counts its hit; a program that fails to run makes the document not match.
class CompiledSet : public CompiledFilter {
 public:
  explicit CompiledSet(std::shared_ptr<RulqLib::FilterLibCompat::CompiledExceptionList> setIn)
      : set(std::move(setIn)) {}
  bool Matches(const Value::Map& document) const override;

  const std::shared_ptr<RulqLib::FilterLibCompat::CompiledExceptionList> set;
};

// Parses and compiles a list document; out stays null when "entries" is unreadable or a
// filter fails to compile. Non-zero only when "entries" is unreadable.
StatusCode LoadCompiledSet(const Value::Map& document,
                           std::shared_ptr<RulqLib::FilterLibCompat::CompiledExceptionList>& out);

// Parses and compiles a list document into list; non-zero only when "entries" is unreadable.
// A filter that fails to parse is left out; one that fails to compile leaves list empty.
StatusCode LoadFilterList(FilterList& list, const Value::Map& document);

// Makes FilterList::Load use LoadFilterList.
void InstallFilterListLoader();

}  // namespace FilterLib

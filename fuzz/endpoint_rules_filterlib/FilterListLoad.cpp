#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FilterListLoad.h"
#include "Value.h"

// Any text either fails to read as JSON or loads: a load that is not 0 leaves no set behind.
// A loaded set matches the document itself and a few fixed ones without crashing, and the
// index answers as running every filter does, hit counts included.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Value::Map>* documents = [] {
    auto* made = new std::vector<Value::Map>;
    for (const char* text :
         {R"({"process":{"name":"bash","pid":1,"args":["-c","id"]},"host":{"name":"Box"}})",
          R"({"a":[{"b":"x"},{"b":"Y"}],"n":7,"p":"/usr/bin/sh","t":"abcdefgh"})", R"({})"}) {
      Value::Map map;
      if (map.ParseJson(text, false) != StatusCode::Success) __builtin_trap();
      made->push_back(std::move(map));
    }
    return made;
  }();
  Value::Map list;
  if (list.ParseJson(std::string(reinterpret_cast<const char*>(data), size), false) !=
      StatusCode::Success)
    return 0;
  std::shared_ptr<RulqLib::FilterLibCompat::CompiledExceptionList> indexedSet;
  std::shared_ptr<RulqLib::FilterLibCompat::CompiledExceptionList> plainSet;
  std::shared_ptr<const FilterLib::FilterIndex> index;
  const StatusCode status = FilterLib::LoadCompiledSet(list, indexedSet, &index);
  if (FilterLib::LoadCompiledSet(list, plainSet) != status) __builtin_trap();
  if (status != StatusCode::Success && (indexedSet || index)) __builtin_trap();
  if (!indexedSet) {
    if (plainSet) __builtin_trap();
    return 0;
  }
  if (!plainSet || !index) __builtin_trap();
  const FilterLib::CompiledSet viaIndex(indexedSet, index);
  const FilterLib::CompiledSet everyFilter(plainSet);
  auto compare = [&](const Value::Map& document) {
    if (viaIndex.Matches(document) != everyFilter.MatchesEvery(document)) __builtin_trap();
  };
  compare(list);
  for (const Value::Map& document : *documents) compare(document);
  const auto& got = indexedSet->body->namedPrograms;
  const auto& want = plainSet->body->namedPrograms;
  if (got.size() != want.size()) __builtin_trap();
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i].value != want[i].value || got[i].name != want[i].name) __builtin_trap();
  return 0;
}

#include "FilterStandIn.h"

#include <memory>
#include <string>
#include <vector>

#include "Value.h"

namespace {

struct StandInCondition {
  std::string field, value;
};

class AllOf : public FilterLib::CompiledFilter {
 public:
  explicit AllOf(std::vector<StandInCondition> conditions) : conditions_(std::move(conditions)) {}
  bool Matches(const Value::Map& document) const override {
    for (const StandInCondition& condition : conditions_) {
      std::string text;
      if (document.GetAtPath(condition.field, text) != StatusCode::Success ||
          text != condition.value) {
        return false;
      }
    }
    return true;
  }

 private:
  std::vector<StandInCondition> conditions_;
};

bool ReadCondition(const Value::Map& entry, std::vector<StandInCondition>& out) {
  std::string field, op, type, value;
  if (entry.GetString("field", field) != StatusCode::Success ||
      entry.GetString("operator", op) != StatusCode::Success || op != "included" ||
      entry.GetString("type", type) != StatusCode::Success || type != "exact_cased" ||
      entry.GetString("value", value) != StatusCode::Success) {
    return false;
  }
  out.push_back({field, value});
  return true;
}

StatusCode Compile(FilterLib::FilterList& list, const Value::Map& document) {
  size_t count = 0;
  if (document.GetVectorSize("entries", count) != StatusCode::Success) {
    return StatusCode::InvalidInput;
  }
  for (size_t i = 0; i < count; ++i) {
    Value::Map entry;
    if (document.GetMapFromArray("entries", i, entry) != StatusCode::Success) {
      return StatusCode::InvalidInput;
    }
    std::vector<StandInCondition> conditions;
    size_t inner = 0;
    if (entry.GetVectorSize("entries", inner) == StatusCode::Success) {
      for (size_t j = 0; j < inner; ++j) {
        Value::Map part;
        if (entry.GetMapFromArray("entries", j, part) != StatusCode::Success ||
            !ReadCondition(part, conditions)) {
          return StatusCode::InvalidInput;
        }
      }
    } else if (!ReadCondition(entry, conditions)) {
      return StatusCode::InvalidInput;
    }
    list.Add(std::make_shared<AllOf>(std::move(conditions)));
  }
  return StatusCode::Success;
}

}  // namespace

FilterLib::FilterList::Loader FilterStandIn() { return &Compile; }

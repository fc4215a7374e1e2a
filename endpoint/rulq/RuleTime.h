#pragma once

#include <cstdint>
#include <string>

namespace RulqLib {

// A loaded rule and the time spent evaluating it so far.
struct RuleTime {
  std::string ruleId;
  uint64_t evaluationNs = 0;
};

}  // namespace RulqLib

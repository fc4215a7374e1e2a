#include "RuleSet.h"

#include <cmath>
#include <utility>

void RuleSet::Add(std::shared_ptr<Rule> rule) {
  if (rule) rules_.push_back(std::move(rule));
}

void RuleSet::CollectTimings(std::vector<RuleTiming>& timings) const {
  timings.reserve(timings.size() + rules_.size());
  for (const auto& rule : rules_) {
    // Through seconds and back, as the metrics read it; exact for any realistic time.
    const double seconds = static_cast<double>(rule->statistics.elapsedNs) / 1e9;
    timings.push_back(RuleTiming{rule->id, static_cast<uint64_t>(std::llround(seconds * 1e9))});
  }
}

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What the metrics report per behaviour rule: its id and the time spent evaluating it.
struct RuleTiming {
  std::string id;
  uint64_t elapsed_ns = 0;
};

struct RuleStatistics {
  // Accumulated evaluation time.
  uint64_t elapsedNs = 0;
};

struct Rule {
  std::string id;
  RuleStatistics statistics;
};

// The loaded rules of one rule set, in load order.
class RuleSet {
 public:
  void Add(std::shared_ptr<Rule> rule);
  size_t Size() const { return rules_.size(); }

  // Appends one timing per rule, in the set's order, behind what timings holds. Not locked:
  // the caller holds the rules engine's read lock.
  void CollectTimings(std::vector<RuleTiming>& timings) const;

 private:
  std::vector<std::shared_ptr<Rule>> rules_;
};

#include "Ast_Query.h"

namespace RulqLib::Ast {

bool EventFilter::Equals(const Node& other) const {
  return eventType == static_cast<const EventFilter&>(other).eventType && Node::Equals(other);
}

std::vector<const Node*> SequenceTerm::GetChildren() const {
  std::vector<const Node*> children{filter.get()};
  for (const ExpressionPtr& key : keys) children.push_back(key.get());
  return children;
}

bool SequenceTerm::Equals(const Node& other) const {
  const auto& that = static_cast<const SequenceTerm&>(other);
  return alias == that.alias && index == that.index && Node::Equals(other);
}

bool TimeSpan::Equals(const Node& other) const {
  const auto& that = static_cast<const TimeSpan&>(other);
  return unit == that.unit && quantity == that.quantity;
}

void TimeSpan::Print(TreePrinter& printer) const {
  printer.PrintNode(TypeName(),
                    {{"unit", nullptr, std::to_string(unit), true},
                     {"quantity", nullptr, std::to_string(quantity), true}},
                    true);
}

uint64_t TimeSpanTicks(const TimeSpan* span) {
  if (span == nullptr) return 0;
  static constexpr uint64_t kTicks[] = {10'000ull, 10'000'000ull, 36'000'000'000ull, 600'000'000ull,
                                        864'000'000'000ull};
  if (span->unit >= sizeof kTicks / sizeof kTicks[0]) return 0;
  return span->quantity * kTicks[span->unit];
}

std::vector<const Node*> Sequence::GetChildren() const {
  std::vector<const Node*> children;
  if (maxspan) children.push_back(maxspan.get());
  if (until) children.push_back(until.get());
  for (const auto& term : terms) children.push_back(term.get());
  return children;
}

}  // namespace RulqLib::Ast

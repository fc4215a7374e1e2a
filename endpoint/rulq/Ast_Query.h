#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Ast_Node.h"
#include "EventSchema.h"

namespace RulqLib {
class CompiledQuery;
namespace VM {
class CompiledFilter;
class Sequencer;
struct TermState;
}
}  // namespace RulqLib

namespace RulqLib::Ast {

class Query : public Node {
 public:
  using Node::Node;
  // Resolves names, rewrites the conditions into predicates and checks their types.
  virtual StatusCode Analyze(const EventSchema& schema) = 0;
  // After Analyze: the runnable form, every block of it charged to the tracker.
  virtual StatusCode Compile(Mem::Tracker* tracker, std::shared_ptr<CompiledQuery>& out) = 0;
};

// One event type ("any" for every type) and its condition.
class EventFilter : public Query {
 public:
  EventFilter(const SourceInfo& sourceIn, std::string eventTypeIn, ExpressionPtr conditionIn)
      : Query(sourceIn), eventType(std::move(eventTypeIn)), condition(std::move(conditionIn)) {}
  std::vector<const Node*> GetChildren() const override { return {condition.get()}; }
  bool Equals(const Node& other) const override;
  StatusCode Analyze(const EventSchema& schema) override;
  ResolveContext MakeResolveContext(const EventSchema& schema) const;
  StatusCode Compile(Mem::Tracker* tracker, std::shared_ptr<CompiledQuery>& out) override;
  StatusCode CompileInto(Mem::Tracker* tracker, VM::CompiledFilter& filter);

  std::string eventType;
  ExpressionPtr condition;
  uint64_t eventTypeMask = 0;
};

class EventDocument;
// The first reference to an earlier term's alias within node, or null.
const EventDocument* FindAliasReference(const Node& node);

class SequenceTerm : public Node {
 public:
  SequenceTerm(const SourceInfo& sourceIn, std::shared_ptr<EventFilter> filterIn,
               ExpressionList keysIn, uint64_t indexIn)
      : Node(sourceIn), filter(std::move(filterIn)), keys(std::move(keysIn)), index(indexIn) {}
  std::vector<const Node*> GetChildren() const override;
  bool Equals(const Node& other) const override;
  // The filter, then every join key: a non-null primitive over the filter's fields.
  StatusCode Analyze(const EventSchema& schema);
  StatusCode GetKeyTypes(std::vector<Types::TypeInfo>& out);
  StatusCode Compile(Mem::Tracker* tracker, const std::vector<Types::TypeInfo>& keyTypes,
                     VM::TermState& out);

  std::shared_ptr<EventFilter> filter;
  ExpressionList keys;
  std::string alias;
  uint64_t index;
};

// Unit codes of a time span, in their fixed order (hours before minutes).
enum class TimeUnit : uint8_t { Milliseconds = 0, Seconds = 1, Hours = 2, Minutes = 3, Days = 4 };

class TimeSpan : public Node {
 public:
  TimeSpan(const SourceInfo& sourceIn, uint8_t unitIn, uint64_t quantityIn)
      : Node(sourceIn), unit(unitIn), quantity(quantityIn) {}
  std::vector<const Node*> GetChildren() const override { return {}; }
  bool Equals(const Node& other) const override;
  void Print(TreePrinter& printer) const override;

  uint8_t unit;
  uint64_t quantity;
};

// The window of a sequence in 100-nanosecond ticks; 0 without a window or with an unknown unit.
uint64_t TimeSpanTicks(const TimeSpan* span);
// False when the tick count does not fit in 64 bits.
bool TimeSpanFits(const TimeSpan& span);

class Sequence : public Query {
 public:
  Sequence(const SourceInfo& sourceIn, std::shared_ptr<TimeSpan> maxspanIn,
           std::shared_ptr<SequenceTerm> untilIn,
           std::vector<std::shared_ptr<SequenceTerm>> termsIn)
      : Query(sourceIn),
        maxspan(std::move(maxspanIn)),
        until(std::move(untilIn)),
        terms(std::move(termsIn)) {}
  // The window and the terminating term where present, then every entry of the term list.
  std::vector<const Node*> GetChildren() const override;
  // Every term against a copy of the schema to which each alias is added after its term, then
  // the join keys: equal counts, and at each position numbers or one and the same primitive.
  StatusCode Analyze(const EventSchema& schema) override;
  StatusCode Compile(Mem::Tracker* tracker, std::shared_ptr<CompiledQuery>& out) override;
  // Copies of a term made by "with runs" compile from the one node, which stays unchanged.
  StatusCode CompileInto(Mem::Tracker* tracker, VM::Sequencer& sequencer);

  std::shared_ptr<TimeSpan> maxspan;
  std::shared_ptr<SequenceTerm> until;
  // One node may stand here several times: a term repeated by "with runs".
  std::vector<std::shared_ptr<SequenceTerm>> terms;
  std::vector<Types::TypeInfo> keyTypes;  // one per join key position, set by Analyze
};

}  // namespace RulqLib::Ast

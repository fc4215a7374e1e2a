#include <limits>

#include "Ast_CompileSupport.h"
#include "Ast_Path.h"
#include "Ast_Query.h"
#include "Log.h"
#include "VM_Sequencer.h"

namespace RulqLib::Ast {

bool TimeSpanFits(const TimeSpan& span) {
  const TimeSpan unit(span.source, span.unit, 1);
  const uint64_t perUnit = TimeSpanTicks(&unit);
  return perUnit == 0 || span.quantity <= std::numeric_limits<uint64_t>::max() / perUnit;
}

const EventDocument* FindAliasReference(const Node& node) {
  if (const auto* document = dynamic_cast<const EventDocument*>(&node)) return document;
  // Paths keep their base and their resolution outside the child list.
  const Node* inner = nullptr;
  if (const auto* field = dynamic_cast<const TopLevelField*>(&node))
    inner = field->resolved.get();
  else if (const auto* attribute = dynamic_cast<const Attribute*>(&node))
    inner = attribute->base.get();
  else if (const auto* index = dynamic_cast<const Index*>(&node))
    inner = index->base.get();
  if (inner != nullptr) return FindAliasReference(*inner);
  for (const Node* child : node.GetChildren())
    if (child != nullptr)
      if (const EventDocument* found = FindAliasReference(*child)) return found;
  return nullptr;
}

StatusCode SequenceTerm::Compile(Mem::Tracker* tracker,
                                 const std::vector<Types::TypeInfo>& keyTypes,
                                 VM::TermState& out) {
  if (!filter) return Traced(StatusCode::UnexpectedFailure);
  VM::CompiledFilter compiled(tracker);
  if (StatusCode status = filter->CompileInto(tracker, compiled); status != StatusCode::Success)
    return Traced(status);
  if (keys.size() != keyTypes.size()) return Traced(StatusCode::UnexpectedFailure);
  Mem::TrackedVector<VM::Expression> programs{Mem::TrackedAllocator<VM::Expression>(tracker)};
  programs.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    VM::Expression program(tracker);
    if (StatusCode status = keys[i]->CompileProgram(tracker, program, keyTypes[i], false);
        status != StatusCode::Success)
      return Traced(status);
    programs.push_back(std::move(program));
  }
  out.tracker = tracker;
  out.filter = std::move(compiled);
  out.keyPrograms = std::move(programs);
  out.index = index;
  return StatusCode::Success;
}

StatusCode Sequence::Compile(Mem::Tracker* tracker, std::shared_ptr<CompiledQuery>& out) {
  std::shared_ptr<VM::Sequencer> sequencer;
  try {
    sequencer =
        std::allocate_shared<VM::Sequencer>(Mem::TrackedAllocator<void*>(tracker), tracker);
  } catch (const std::bad_alloc&) {
    return Traced(StatusCode::OutOfMemory);
  }
  if (StatusCode status = CompileInto(tracker, *sequencer); status != StatusCode::Success)
    return Traced(status);
  out = std::move(sequencer);
  return StatusCode::Success;
}

StatusCode Sequence::CompileInto(Mem::Tracker* tracker, VM::Sequencer& sequencer) {
  Mem::TrackedVector<VM::TermState> states{Mem::TrackedAllocator<VM::TermState>(tracker)};
  states.reserve(terms.size());
  for (const auto& term : terms) {
    if (!term) return Traced(StatusCode::UnexpectedFailure);
    states.emplace_back(tracker);
    if (StatusCode status = term->Compile(tracker, keyTypes, states.back());
        status != StatusCode::Success)
      return Traced(status);
  }
  Mem::TrackedVector<VM::TermState> untilState{Mem::TrackedAllocator<VM::TermState>(tracker)};
  if (until) {
    untilState.reserve(1);
    untilState.emplace_back(tracker);
    if (StatusCode status = until->Compile(tracker, keyTypes, untilState.back());
        status != StatusCode::Success)
      return Traced(status);
  }
  sequencer.stats = TimingStats{};
  sequencer.maxspan = TimeSpanTicks(maxspan.get());
  sequencer.terms = std::move(states);
  sequencer.until = std::move(untilState);
  return StatusCode::Success;
}

}  // namespace RulqLib::Ast

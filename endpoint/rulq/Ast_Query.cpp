#include "Ast_Query.h"

#include "Ast_CompileSupport.h"
#include "Ast_Path.h"
#include "Log.h"
#include "MemoryTracker.h"
#include "VM_Filter.h"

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

namespace {

const std::string kAny = "any";

}  // namespace

ResolveContext EventFilter::MakeResolveContext(const EventSchema& schema) const {
  ResolveContext context;
  context.schema = &schema;
  context.eventTypeName = &eventType;
  const auto found = schema.eventTypes.find(eventType);
  context.eventFields = eventType == kAny || found == schema.eventTypes.end()
                            ? &schema.anyFields
                            : &found->second.eventFields;
  return context;
}

StatusCode EventFilter::Analyze(const EventSchema& schema) {
  if (schema.eventTypes.count(kAny) != 0) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  if (eventType == kAny) {
    eventTypeMask = ~uint64_t{0};
  } else {
    const auto found = schema.eventTypes.find(eventType);
    if (found == schema.eventTypes.end())
      return Refuse(source, [&] { return "Event type not found: " + eventType; });
    eventTypeMask = found->second.mask;
  }
  ResolveContext context = MakeResolveContext(schema);
  const StatusCode resolved = condition->ResolveNames(context);
  context.variables.clear();
  if (resolved != StatusCode::Success) {
    NV_TRACE_CLEANUP(resolved);
    return resolved;
  }
  ExpressionPtr replacement;
  if (StatusCode status = condition->MakePredicate(replacement); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  if (replacement) condition = std::move(replacement);
  Types::TypeInfo found;
  const StatusCode typed = condition->ExpectType(
      found, Types::TypeInfo::MakePrimitive(Types::PrimitiveTypeInfo::Boolean), true);
  if (typed != StatusCode::Success) NV_TRACE_CLEANUP(typed);
  return typed;
}

namespace {

bool IsNumber(Types::PrimitiveTypeInfo code) {
  return code == Types::PrimitiveTypeInfo::Double ||
         code == Types::PrimitiveTypeInfo::SignedInteger ||
         code == Types::PrimitiveTypeInfo::UnsignedInteger;
}

}  // namespace

StatusCode SequenceTerm::Analyze(const EventSchema& schema) {
  if (!filter) return Traced(StatusCode::UnexpectedFailure);
  if (StatusCode status = filter->Analyze(schema); status != StatusCode::Success)
    return Traced(status);
  for (const ExpressionPtr& key : keys) {
    ResolveContext context = filter->MakeResolveContext(schema);
    StatusCode status = key->ResolveNames(context);
    if (status == StatusCode::Success) {
      Types::TypeInfo found;
      status = key->ExpectPrimitive(found, false);
    }
    // A key is computed from the event alone, without the earlier terms' events.
    if (const EventDocument* used = FindAliasReference(*key);
        status == StatusCode::Success && used != nullptr)
      status = Refuse(used->source,
                      [&] { return "Alias " + used->name + " cannot be used in a join key"; });
    context.variables.clear();
    if (status != StatusCode::Success) return Traced(status);
  }
  return StatusCode::Success;
}

StatusCode SequenceTerm::GetKeyTypes(std::vector<Types::TypeInfo>& out) {
  for (const ExpressionPtr& key : keys) {
    Types::TypeInfo found;
    if (StatusCode status = key->GetType(found); status != StatusCode::Success)
      return Traced(status);
    out.push_back(std::move(found));
  }
  return StatusCode::Success;
}

StatusCode Sequence::Analyze(const EventSchema& schema) {
  if (maxspan && !TimeSpanFits(*maxspan))
    return Traced(Refuse(maxspan->source, [] { return std::string("Time span too large"); }));
  EventSchema copy = schema;
  keyTypes.clear();
  // Document k is term k, as the matcher hands the earlier events over; a term without an
  // alias holds its place with a nameless entry.
  copy.documents.clear();
  std::vector<SequenceTerm*> analysed;
  for (size_t position = 0; position < terms.size(); ++position) {
    const auto& term = terms[position];
    if (!term) return Traced(StatusCode::UnexpectedFailure);
    // A term repeated by runs is one node: analysing it again would meet its own rewrites.
    const bool repeated = position > 0 && terms[position - 1] == term;
    if (StatusCode status = repeated ? StatusCode(StatusCode::Success) : term->Analyze(copy);
        status != StatusCode::Success)
      return Traced(status);
    copy.documents.push_back({term->alias.empty() ? nullptr
                                                  : term->filter->MakeResolveContext(copy).eventFields,
                              term->alias});
    analysed.push_back(term.get());
  }
  if (until) {
    if (StatusCode status = until->Analyze(copy); status != StatusCode::Success)
      return Traced(status);
    // The until filter runs on the event alone.
    if (const EventDocument* alias = FindAliasReference(*until->filter); alias != nullptr)
      return Traced(Refuse(alias->source,
                           [&] { return "Alias " + alias->name + " cannot be used in until"; }));
    analysed.push_back(until.get());
  }
  if (analysed.empty()) return StatusCode::Success;
  if (StatusCode status = analysed[0]->GetKeyTypes(keyTypes); status != StatusCode::Success)
    return Traced(status);
  for (size_t e = 1; e < analysed.size(); ++e) {
    SequenceTerm& term = *analysed[e];
    std::vector<Types::TypeInfo> types;
    if (StatusCode status = term.GetKeyTypes(types); status != StatusCode::Success)
      return Traced(status);
    if (types.size() != keyTypes.size())
      return Traced(Refuse(term.source, [&] {
        return "Expected " + std::to_string(keyTypes.size()) + " join keys, got " +
               std::to_string(types.size());
      }));
    for (size_t j = 0; j < types.size(); ++j) {
      const Types::PrimitiveTypeInfo a = keyTypes[j].primitive;
      const Types::PrimitiveTypeInfo b = types[j].primitive;
      Types::PrimitiveTypeInfo unified;
      if (!((IsNumber(a) && IsNumber(b)) || a == b) ||
          Types::TypeInfo::Unify(keyTypes[j], types[j], unified) != StatusCode::Success)
        return Traced(Refuse(term.keys[j]->source, [&] {
          return "Incompatible join type " + Types::TypeInfo::ToString(types[j]);
        }));
      keyTypes[j] = Types::TypeInfo::MakePrimitive(unified);
    }
  }
  return StatusCode::Success;
}

StatusCode EventFilter::Compile(Mem::Tracker* tracker, std::shared_ptr<CompiledQuery>& out) {
  std::shared_ptr<VM::CompiledFilter> filter;
  try {
    filter = std::allocate_shared<VM::CompiledFilter>(Mem::TrackedAllocator<void*>(tracker), tracker);
  } catch (const std::bad_alloc&) {
    return Traced(StatusCode::OutOfMemory);
  }
  if (StatusCode status = CompileInto(tracker, *filter); status != StatusCode::Success)
    return Traced(status);
  out = std::move(filter);
  return StatusCode::Success;
}

StatusCode EventFilter::CompileInto(Mem::Tracker* tracker, VM::CompiledFilter& filter) {
  if (!condition) return Traced(StatusCode::UnexpectedFailure);
  Types::TypeInfo conditionType;
  if (StatusCode status = condition->GetType(conditionType); status != StatusCode::Success)
    return Traced(status);
  if (conditionType.kind != Types::TypeInfo::Primitive)
    return Traced(StatusCode::UnexpectedFailure);
  VM::Expression program(tracker);
  uint64_t emitted = 0;
  if (StatusCode status = condition->Compile(program, emitted, true); status != StatusCode::Success)
    return Traced(status);
  program.ThreadJumps();
  filter.eventKindMask = eventTypeMask;
  filter.stats = TimingStats{};
  filter.program = std::move(program);
  filter.program.resultType = conditionType.primitive;
  return StatusCode::Success;
}


}  // namespace RulqLib::Ast

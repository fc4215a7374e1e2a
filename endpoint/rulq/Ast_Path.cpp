#include "Ast_Path.h"

#include "Ast_CompileSupport.h"
#include "Ast_Query.h"
#include "EventSchema.h"
#include "Log.h"

namespace RulqLib::Ast {

namespace {

bool BothEmptyOrEqual(const Node* a, const Node* b) {
  return (a == nullptr && b == nullptr) || NodesEqual(a, b);
}

}  // namespace

bool Attribute::Equals(const Node& other) const {
  const auto& that = static_cast<const Attribute&>(other);
  return name == that.name && BothEmptyOrEqual(base.get(), that.base.get());
}

bool Index::Equals(const Node& other) const {
  const auto& that = static_cast<const Index&>(other);
  return position == that.position && BothEmptyOrEqual(base.get(), that.base.get());
}

bool TopLevelField::Equals(const Node& other) const {
  return name == static_cast<const TopLevelField&>(other).name;
}

bool Variable::Equals(const Node& other) const {
  const auto& that = static_cast<const Variable&>(other);
  return name == that.name && index == that.index;
}

void Variable::Print(TreePrinter& printer) const {
  std::vector<TreePrinter::Entry> entries;
  if (!name.empty()) entries.push_back({"name", nullptr, name, true});
  entries.push_back({"index", nullptr, std::to_string(index), true});
  printer.PrintNode(TypeName(), entries, true);
}

std::vector<std::shared_ptr<Expression>*> UnresolvedFunction::GetSubexpressions() {
  if (resolved) return {&resolved};
  std::vector<std::shared_ptr<Expression>*> slots;
  for (ExpressionPtr& argument : arguments) slots.push_back(&argument);
  return slots;
}

bool UnresolvedFunction::Equals(const Node& other) const {
  return name == static_cast<const UnresolvedFunction&>(other).name && Node::Equals(other);
}

ProcessCheck::ProcessCheck(const SourceInfo& sourceIn, std::shared_ptr<EventFilter> filterIn)
    : Expression(sourceIn), filter(std::move(filterIn)) {}

std::vector<const Node*> ProcessCheck::GetChildren() const { return {filter.get()}; }

using Types::TypeInfo;

bool EventDocument::Equals(const Node& other) const {
  return name == static_cast<const EventDocument&>(other).name;
}

StatusCode TopLevelField::ResolveNames(ResolveContext& context) {
  TypeInfo probe;
  if (context.eventFields != nullptr &&
      TypeInfo::GetFieldType(*context.eventFields, name, probe) == StatusCode::Success)
    resolved = std::make_shared<Attribute>(source, std::make_shared<Document>(source), name);
  else
    resolved = std::make_shared<EventDocument>(source, name);
  if (StatusCode status = resolved->ResolveNames(context); status != StatusCode::Success)
    return Traced(status);
  if (StatusCode status = resolved->GetType(type); status != StatusCode::Success)
    return Traced(status);
  typeKnown = true;
  return StatusCode::Success;
}

StatusCode TopLevelField::MakePredicate(ExpressionPtr& replacement) {
  if (dynamic_cast<Attribute*>(resolved.get()) == nullptr)
    return Traced(StatusCode::NotImplemented);
  return resolved->MakePredicate(replacement);
}

StatusCode TopLevelField::ExtractArrays(std::vector<ArrayBinding>& bindings,
                                        ExpressionPtr& replacement) {
  if (dynamic_cast<Attribute*>(resolved.get()) == nullptr)
    return Traced(StatusCode::UnexpectedFailure);
  return resolved->ExtractArrays(bindings, replacement);
}

StatusCode TopLevelField::InferType(TypeInfo&) { return Traced(StatusCode::InvalidState); }

StatusCode Document::ResolveNames(ResolveContext& context) {
  type = context.eventFields != nullptr ? *context.eventFields : TypeInfo();
  typeKnown = true;
  return StatusCode::Success;
}

StatusCode Document::InferType(TypeInfo&) { return Traced(StatusCode::InvalidState); }

StatusCode EventDocument::ResolveNames(ResolveContext& context) {
  if (context.schema != nullptr) {
    const auto& documents = context.schema->documents;
    for (size_t i = 0; i < documents.size(); ++i) {
      if (documents[i].name != name) continue;
      documentIndex = static_cast<uint16_t>(i);
      type = documents[i].type != nullptr ? *documents[i].type : TypeInfo();
      typeKnown = true;
      return StatusCode::Success;
    }
  }
  return Traced(Refuse(source, [&] { return "Unknown top-level field " + name; }));
}

StatusCode EventDocument::InferType(TypeInfo&) { return Traced(StatusCode::InvalidState); }

StatusCode Attribute::ResolveNames(ResolveContext& context) {
  if (StatusCode status = base->ResolveNames(context); status != StatusCode::Success)
    return Traced(status);
  TypeInfo baseType;
  if (StatusCode status = base->GetType(baseType); status != StatusCode::Success)
    return Traced(status);
  if (baseType.kind != TypeInfo::Object)
    return Traced(Refuse(source, [&] {
      return "Expected an object, not " + TypeInfo::ToString(baseType);
    }));
  if (TypeInfo::GetFieldType(baseType, name, type) != StatusCode::Success)
    return Traced(Refuse(source, [&] { return "Unknown field " + name; }));
  typeKnown = true;
  return StatusCode::Success;
}

StatusCode Attribute::ExtractArrays(std::vector<ArrayBinding>& bindings,
                                    ExpressionPtr& replacement) {
  if (type.kind != TypeInfo::Array) return StatusCode::Success;
  auto copy = std::make_shared<Attribute>(source, base, name);
  copy->type = type;
  copy->typeKnown = typeKnown;
  TypeInfo element;
  if (StatusCode status = TypeInfo::GetElementType(type, element); status != StatusCode::Success)
    return Traced(status);
  for (const ArrayBinding& binding : bindings) {
    if (NodesEqual(binding.array.get(), copy.get())) {
      replacement = std::make_shared<Variable>(source, static_cast<uint16_t>(binding.variableIndex),
                                               binding.elementType);
      return StatusCode::Success;
    }
  }
  if (bindings.size() >= 65535) return Traced(StatusCode::SemanticErrorInRulqSource);
  const auto slot = static_cast<int16_t>(bindings.size());
  bindings.push_back({copy, slot, element});
  replacement = std::make_shared<Variable>(source, static_cast<uint16_t>(slot), element);
  return StatusCode::Success;
}

StatusCode Attribute::MakePredicate(ExpressionPtr& replacement) {
  std::vector<ArrayBinding> bindings;
  return ExtractArrays(bindings, replacement);
}

StatusCode Attribute::InferType(TypeInfo&) { return Traced(StatusCode::InvalidState); }

StatusCode Index::ResolveNames(ResolveContext& context) {
  return Traced(base->ResolveNames(context));
}

StatusCode Index::InferType(TypeInfo& out) {
  TypeInfo baseType;
  if (StatusCode status = base->GetType(baseType); status != StatusCode::Success)
    return Traced(status);
  if (baseType.kind != TypeInfo::Array || !baseType.elementType)
    return Traced(Refuse(source, [&] {
      return "Unable to index into non-array type: " + TypeInfo::ToString(baseType);
    }));
  out = *baseType.elementType;
  return StatusCode::Success;
}

StatusCode Variable::ResolveNames(ResolveContext& context) {
  if (name.empty())
    return Traced(Refuse(source, [] { return std::string("Can't resolve names on anonymous variable"); }));
  const auto found = context.variables.find(name);
  if (found == context.variables.end())
    return Traced(Refuse(source, [&] { return "Unknown variable $" + name; }));
  index = found->second.index;
  type = found->second.type;
  typeKnown = true;
  return StatusCode::Success;
}

StatusCode Variable::InferType(TypeInfo&) { return Traced(StatusCode::SemanticErrorInRulqSource); }


// The inner filter stands alone: it sees neither the enclosing event's fields nor its loop
// variables.
StatusCode ProcessCheck::ResolveNames(ResolveContext& context) {
  if (context.schema == nullptr || !filter) return Traced(StatusCode::UnexpectedFailure);
  return Traced(filter->Analyze(*context.schema));
}

StatusCode ProcessCheck::InferType(TypeInfo& out) {
  out = TypeInfo::MakePrimitive(Types::PrimitiveTypeInfo::Boolean);
  return StatusCode::Success;
}

}  // namespace RulqLib::Ast

#include "RuleIndex.h"

#include "Ast_Constant.h"
#include "Ast_Function.h"
#include "Ast_Path.h"
#include "Ast_Query.h"

namespace RulqLib {

namespace {

using Types::PrimitiveTypeInfo;

// The names of a plain path into the current event, outermost first; false for anything else
// (an index, a loop variable, an earlier event).
bool PathNames(const Ast::Expression* node, std::vector<std::string>& names) {
  while (true) {
    if (const auto* top = dynamic_cast<const Ast::TopLevelField*>(node)) {
      node = top->resolved.get();
      continue;
    }
    const auto* attribute = dynamic_cast<const Ast::Attribute*>(node);
    if (attribute == nullptr) return false;
    names.insert(names.begin(), attribute->name);
    if (dynamic_cast<const Ast::Document*>(attribute->base.get()) != nullptr) return true;
    node = attribute->base.get();
  }
}

bool KeyOfEquality(const Ast::Expression* conjunct, IndexKey& key) {
  const auto* coalesce = dynamic_cast<const Ast::CoalesceBool*>(conjunct);
  if (coalesce == nullptr || coalesce->nullValue) return false;
  const auto* equal = dynamic_cast<const Ast::Equal*>(coalesce->child.get());
  if (equal == nullptr) return false;
  const Ast::Expression* field = equal->left.get();
  const auto* constant = dynamic_cast<const Ast::BaseConstant*>(equal->right.get());
  if (constant == nullptr) {
    field = equal->right.get();
    constant = dynamic_cast<const Ast::BaseConstant*>(equal->left.get());
  }
  if (constant == nullptr || !field->typeKnown || !constant->typeKnown) return false;
  if (field->type.kind != Types::TypeInfo::Primitive ||
      !Types::TypeInfo::Equals(field->type, constant->type))
    return false;
  IndexKey found;
  switch (field->type.primitive) {
    case PrimitiveTypeInfo::Boolean: {
      bool value = false;
      if (constant->GetBool(value) != StatusCode::Success) return false;
      found.elementType = DataElement::Bool;
      found.number = value ? 1 : 0;
      break;
    }
    case PrimitiveTypeInfo::SignedInteger: {
      int64_t value = 0;
      if (constant->GetSigned(value) != StatusCode::Success) return false;
      found.elementType = DataElement::Signed;
      found.number = static_cast<uint64_t>(value);
      break;
    }
    case PrimitiveTypeInfo::UnsignedInteger:
      if (constant->GetUnsigned(found.number) != StatusCode::Success) return false;
      found.elementType = DataElement::Unsigned;
      break;
    case PrimitiveTypeInfo::String:
      if (constant->GetString(found.text) != StatusCode::Success) return false;
      found.elementType = DataElement::String;
      break;
    default:
      return false;
  }
  if (!PathNames(field, found.path)) return false;
  key = std::move(found);
  return true;
}

bool FindInConjuncts(const Ast::Expression* node, IndexKey& key) {
  if (const auto* conjunction = dynamic_cast<const Ast::And*>(node))
    return FindInConjuncts(conjunction->left.get(), key) ||
           FindInConjuncts(conjunction->right.get(), key);
  return KeyOfEquality(node, key);
}

}  // namespace

bool FindIndexKey(const Ast::EventFilter& filter, IndexKey& key) {
  return filter.condition && FindInConjuncts(filter.condition.get(), key);
}

void RuleIndex::Add(const IndexKey& key, uint32_t rule) {
  Probe* probe = nullptr;
  for (Probe& existing : probes_)
    if (existing.path == key.path) probe = &existing;
  if (probe == nullptr) {
    probes_.emplace_back();
    probe = &probes_.back();
    probe->path = key.path;
  }
  if (key.elementType == DataElement::String)
    probe->texts[key.text].push_back(rule);
  else
    probe->numbers[key.elementType][key.number].push_back(rule);
}

void RuleIndex::Collect(const EventRecord& event, std::vector<uint32_t>& out) const {
  for (const Probe& probe : probes_) {
    const DataElement* element = &event.root;
    for (const std::string& name : probe.path) {
      const DataElement* child = nullptr;
      if (element->GetType() != DataElement::List || !DataElement::FindChild(*element, name, child)) {
        element = nullptr;
        break;
      }
      element = child;
    }
    if (element == nullptr) continue;
    const std::vector<uint32_t>* rules = nullptr;
    switch (element->GetType()) {
      case DataElement::String: {
        auto found = probe.texts.find(std::string_view(element->GetString()));
        if (found != probe.texts.end()) rules = &found->second;
        break;
      }
      case DataElement::Bool:
      case DataElement::Signed:
      case DataElement::Unsigned: {
        const uint64_t number = element->GetType() == DataElement::Bool ? (element->GetBool() ? 1 : 0)
                                                                        : element->GetUnsigned();
        const auto& numbers = probe.numbers[element->GetType()];
        auto found = numbers.find(number);
        if (found != numbers.end()) rules = &found->second;
        break;
      }
      default:
        break;
    }
    if (rules != nullptr) out.insert(out.end(), rules->begin(), rules->end());
  }
}

}  // namespace RulqLib

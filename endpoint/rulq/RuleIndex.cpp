#include "RuleIndex.h"

#include <algorithm>

#include "CaseFold.h"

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

// The constant's value in the field's exact type; false for another type or a null.
bool ReadValue(const Ast::Expression* field, const Ast::BaseConstant* constant, IndexKey& key) {
  if (!field->typeKnown || !constant->typeKnown || constant->IsNull()) return false;
  if (field->type.kind != Types::TypeInfo::Primitive ||
      !Types::TypeInfo::Equals(field->type, constant->type))
    return false;
  switch (field->type.primitive) {
    case PrimitiveTypeInfo::Boolean: {
      bool value = false;
      if (constant->GetBool(value) != StatusCode::Success) return false;
      key.elementType = DataElement::Bool;
      key.numbers.push_back(value ? 1 : 0);
      return true;
    }
    case PrimitiveTypeInfo::SignedInteger: {
      int64_t value = 0;
      if (constant->GetSigned(value) != StatusCode::Success) return false;
      key.elementType = DataElement::Signed;
      key.numbers.push_back(static_cast<uint64_t>(value));
      return true;
    }
    case PrimitiveTypeInfo::UnsignedInteger: {
      uint64_t value = 0;
      if (constant->GetUnsigned(value) != StatusCode::Success) return false;
      key.elementType = DataElement::Unsigned;
      key.numbers.push_back(value);
      return true;
    }
    case PrimitiveTypeInfo::String: {
      std::string value;
      if (constant->GetString(value) != StatusCode::Success) return false;
      key.elementType = DataElement::String;
      key.texts.push_back(key.folded ? Folding::Fold(value) : std::move(value));
      return true;
    }
    default:
      return false;
  }
}

bool KeyOfMembers(const Ast::Expression* field, const Ast::ExpressionList& members, IndexKey& key) {
  if (members.empty()) return false;
  for (const Ast::ExpressionPtr& member : members) {
    const auto* constant = dynamic_cast<const Ast::BaseConstant*>(member.get());
    if (constant == nullptr || !ReadValue(field, constant, key)) return false;
  }
  return PathNames(field, key.path);
}

// Exact patterns by value; with a wildcard among them, every pattern by the text before its
// first wildcard. A pattern that starts with a wildcard leaves nothing to look up.
bool KeyOfLike(const Ast::Like& like, IndexKey& key, bool allowPrefixes) {
  key.folded = !like.caseSensitive;
  if (like.rights.empty()) return false;
  std::vector<std::string> prefixes;
  bool wildcard = false;
  for (const Ast::ExpressionPtr& pattern : like.rights) {
    const auto* constant = dynamic_cast<const Ast::String*>(pattern.get());
    std::string text;
    if (constant == nullptr || constant->GetString(text) != StatusCode::Success || text.empty())
      return false;
    const size_t cut = text.find_first_of("*?");
    if (cut == 0) return false;
    if (cut != std::string::npos) wildcard = true;
    text.resize(std::min(cut, text.size()));
    prefixes.push_back(key.folded ? Folding::Fold(text) : std::move(text));
  }
  if (!wildcard) return KeyOfMembers(like.left.get(), like.rights, key);
  if (!allowPrefixes || !like.left->typeKnown ||
      !like.left->type.IsPrimitive(PrimitiveTypeInfo::String) ||
      !PathNames(like.left.get(), key.path))
    return false;
  key.elementType = DataElement::String;
  key.prefixes = std::move(prefixes);
  return true;
}

bool KeyOfConjunct(const Ast::Expression* conjunct, IndexKey& key, bool allowPrefixes) {
  const auto* coalesce = dynamic_cast<const Ast::CoalesceBool*>(conjunct);
  if (coalesce == nullptr || coalesce->nullValue) return false;
  const Ast::Expression* test = coalesce->child.get();
  IndexKey found;
  bool ok = false;
  if (const auto* equal = dynamic_cast<const Ast::Equal*>(test)) {
    const bool constantRight = dynamic_cast<const Ast::BaseConstant*>(equal->right.get()) != nullptr;
    const Ast::ExpressionPtr& field = constantRight ? equal->left : equal->right;
    const Ast::ExpressionPtr& constant = constantRight ? equal->right : equal->left;
    ok = KeyOfMembers(field.get(), {constant}, found);
  } else if (const auto* set = dynamic_cast<const Ast::InSet*>(test)) {
    found.folded = !set->caseSensitive;
    ok = KeyOfMembers(set->left.get(), set->rights, found);
  } else if (const auto* like = dynamic_cast<const Ast::Like*>(test)) {
    ok = KeyOfLike(*like, found, allowPrefixes);
  }
  if (!ok) return false;
  std::sort(found.numbers.begin(), found.numbers.end());
  found.numbers.erase(std::unique(found.numbers.begin(), found.numbers.end()), found.numbers.end());
  std::sort(found.texts.begin(), found.texts.end());
  found.texts.erase(std::unique(found.texts.begin(), found.texts.end()), found.texts.end());
  std::sort(found.prefixes.begin(), found.prefixes.end());
  found.prefixes.erase(std::unique(found.prefixes.begin(), found.prefixes.end()),
                       found.prefixes.end());
  key = std::move(found);
  return true;
}

bool FindInConjuncts(const Ast::Expression* node, IndexKey& key, bool allowPrefixes) {
  if (const auto* conjunction = dynamic_cast<const Ast::And*>(node))
    return FindInConjuncts(conjunction->left.get(), key, allowPrefixes) ||
           FindInConjuncts(conjunction->right.get(), key, allowPrefixes);
  return KeyOfConjunct(node, key, allowPrefixes);
}

}  // namespace

// A value narrows more than a prefix, so a prefix is taken only where no conjunct has a value.
bool FindIndexKey(const Ast::EventFilter& filter, IndexKey& key) {
  return filter.condition && (FindInConjuncts(filter.condition.get(), key, false) ||
                              FindInConjuncts(filter.condition.get(), key, true));
}

void RuleIndex::Add(const IndexKey& key, uint32_t rule) {
  Probe* probe = nullptr;
  for (Probe& existing : probes_)
    if (existing.path == key.path && existing.folded == key.folded) probe = &existing;
  if (probe == nullptr) {
    probes_.emplace_back();
    probe = &probes_.back();
    probe->path = key.path;
    probe->folded = key.folded;
  }
  for (const std::string& text : key.texts) probe->texts[text].push_back(rule);
  for (const std::string& prefix : key.prefixes) {
    auto group = std::find_if(probe->prefixes.begin(), probe->prefixes.end(),
                              [&](const auto& g) { return g.first == prefix.size(); });
    if (group == probe->prefixes.end())
      group = probe->prefixes.insert(probe->prefixes.end(), {prefix.size(), {}});
    group->second[prefix].push_back(rule);
  }
  for (uint64_t number : key.numbers) probe->numbers[key.elementType][number].push_back(rule);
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
        // The folded text goes to room kept by the thread, so a probe asks the heap for nothing.
        thread_local std::string folded;
        if (probe.folded) Folding::FoldInto(element->GetString(), folded);
        const std::string_view text =
            probe.folded ? std::string_view(folded) : std::string_view(element->GetString());
        auto found = probe.texts.find(text);
        if (found != probe.texts.end()) rules = &found->second;
        for (const auto& [length, starts] : probe.prefixes) {
          if (length > text.size()) continue;
          auto start = starts.find(text.substr(0, length));
          if (start != starts.end()) out.insert(out.end(), start->second.begin(), start->second.end());
        }
        if (folded.capacity() > 64 * 1024) std::string().swap(folded);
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

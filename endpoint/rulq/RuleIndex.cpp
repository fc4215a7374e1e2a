#include "RuleIndex.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "CaseFold.h"

#include "Ast_ArrayFunctions.h"
#include "Ast_Constant.h"
#include "Ast_Function.h"
#include "Ast_IpFunctions.h"
#include "Ast_Path.h"
#include "Ast_Query.h"
#include "Ast_StringFunctions.h"

namespace RulqLib {

namespace {

using Types::PrimitiveTypeInfo;

// The names of a plain path into the current event, outermost first; false for anything else
// (an index, an earlier event, a loop variable other than the element of the search the
// conjunct stands in, which reads as the array's own path).
bool PathNames(const Ast::Expression* node, std::vector<std::string>& names,
               const Ast::ArraySearch* search) {
  if (search != nullptr && NodesEqual(node, search->variable.get()))
    return PathNames(search->array.get(), names, nullptr);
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

bool KeyOfMembers(const Ast::Expression* field, const Ast::ExpressionList& members, IndexKey& key,
                  const Ast::ArraySearch* search) {
  if (members.empty()) return false;
  for (const Ast::ExpressionPtr& member : members) {
    const auto* constant = dynamic_cast<const Ast::BaseConstant*>(member.get());
    if (constant == nullptr || !ReadValue(field, constant, key)) return false;
  }
  return PathNames(field, key.path, search);
}

uint32_t GramOf(std::string_view text) {
  uint32_t gram = 0;
  std::memcpy(&gram, text.data() + text.size() - 4, 4);
  return gram;
}

// The longest run of plain characters a whole-value pattern cannot match without: outside
// groups and classes and not under a quantifier. Patterns with alternation, complement,
// intersection, any-string, ranges, quotes or escapes give none.
std::string RequiredRunOfRegex(const std::string& pattern) {
  if (pattern.find_first_of("|~&@#<>\"\\") != std::string::npos ||
      pattern.find("[]") != std::string::npos || pattern.find("[^]") != std::string::npos)
    return "";
  std::string best, run;
  auto flush = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  int depth = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) {
      flush();
      if (c == '(') ++depth;
      if (c == ')') --depth;
      const char close = c == '[' ? ']' : c == '{' ? '}' : 0;
      if (close != 0) {
        i = pattern.find(close, i);
        if (i == std::string::npos) return "";
      }
      continue;
    }
    const char next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
    if (depth != 0 || next == '?' || next == '*' || next == '+' || next == '{') {
      flush();
      continue;
    }
    run += c;
  }
  flush();
  return best;
}

// The longest text between the wildcards of a like pattern.
std::string LongestRunOfLike(const std::string& pattern) {
  std::string best;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t end = pattern.find_first_of("*?", start);
    if (end == std::string::npos) end = pattern.size();
    if (end - start > best.size()) best = pattern.substr(start, end - start);
    start = end + 1;
  }
  return best;
}

bool PatternsOnATextField(const Ast::Expression* field, IndexKey& key,
                          const Ast::ArraySearch* search) {
  if (!field->typeKnown || !field->type.IsPrimitive(PrimitiveTypeInfo::String) ||
      !PathNames(field, key.path, search))
    return false;
  key.elementType = DataElement::String;
  return true;
}

// Exact patterns by value; with a wildcard among them, every pattern by the text before its
// first wildcard, or when it starts with one, by four bytes of its longest wildcard-free part.
bool KeyOfLike(const Ast::Like& like, IndexKey& key, bool allowPrefixes,
               const Ast::ArraySearch* search) {
  key.folded = !like.caseSensitive;
  if (like.rights.empty()) return false;
  std::vector<std::string> prefixes;
  std::vector<uint32_t> grams;
  bool wildcard = false;
  for (const Ast::ExpressionPtr& pattern : like.rights) {
    const auto* constant = dynamic_cast<const Ast::String*>(pattern.get());
    std::string text;
    if (constant == nullptr || constant->GetString(text) != StatusCode::Success || text.empty())
      return false;
    if (key.folded) text = Folding::Fold(text);
    const size_t cut = text.find_first_of("*?");
    if (cut != std::string::npos) wildcard = true;
    if (cut == 0) {
      const std::string run = LongestRunOfLike(text);
      if (run.size() < 4) return false;
      grams.push_back(GramOf(run));
      continue;
    }
    text.resize(std::min(cut, text.size()));
    prefixes.push_back(std::move(text));
  }
  if (!wildcard) return KeyOfMembers(like.left.get(), like.rights, key, search);
  if (!allowPrefixes || !PatternsOnATextField(like.left.get(), key, search)) return false;
  key.prefixes = std::move(prefixes);
  key.grams = std::move(grams);
  return true;
}

bool KeyOfRegex(const Ast::LuceneRegexMatch& regex, IndexKey& key, bool allowPrefixes,
                const Ast::ArraySearch* search) {
  key.folded = !regex.caseSensitive;
  if (!allowPrefixes || regex.rights.empty()) return false;
  for (const Ast::ExpressionPtr& pattern : regex.rights) {
    const auto* constant = dynamic_cast<const Ast::String*>(pattern.get());
    std::string text;
    if (constant == nullptr || constant->GetString(text) != StatusCode::Success) return false;
    std::string run = RequiredRunOfRegex(text);
    if (key.folded) run = Folding::Fold(run);
    if (run.size() < 4) return false;
    key.grams.push_back(GramOf(run));
  }
  return PatternsOnATextField(regex.left.get(), key, search);
}

// The networks are texts parsed as the compiler parses them; an IPv6 one leaves no key.
bool KeyOfCidr(const Ast::CidrMatch& cidr, IndexKey& key, const Ast::ArraySearch* search) {
  if (cidr.rights.empty()) return false;
  for (const Ast::ExpressionPtr& network : cidr.rights) {
    const auto* constant = dynamic_cast<const Ast::String*>(network.get());
    std::string text;
    int family = 0;
    CidrNetwork parsed;
    if (constant == nullptr || constant->GetString(text) != StatusCode::Success ||
        IpUtils::ParseCidr(text, family, parsed) != StatusCode::Success ||
        family != IpUtils::IPv4)
      return false;
    key.networks.push_back(parsed);
  }
  return PatternsOnATextField(cidr.left.get(), key, search);
}

// A literal the tested text must start with, end with or contain: a prefix, or four bytes of it
// (the last four of a suffix). Too short a literal narrows nothing.
bool KeyOfStringCall(const Ast::BinaryStringComparison& call, VM::Opcode opcode, IndexKey& key,
                     bool allowPrefixes, const Ast::ArraySearch* search) {
  key.folded = !call.caseSensitive;
  const auto* constant = dynamic_cast<const Ast::String*>(call.right.get());
  std::string text;
  if (!allowPrefixes || constant == nullptr || constant->GetString(text) != StatusCode::Success ||
      text.empty())
    return false;
  if (key.folded) text = Folding::Fold(text);
  if (opcode == VM::Opcode::StartsWith)
    key.prefixes.push_back(std::move(text));
  else if (text.size() >= 4)
    key.grams.push_back(GramOf(opcode == VM::Opcode::EndsWith ? text : text.substr(0, 4)));
  else
    return false;
  return PatternsOnATextField(call.left.get(), key, search);
}

const Ast::Expression* ResolvedCall(const Ast::Expression* test) {
  if (const auto* call = dynamic_cast<const Ast::UnresolvedFunction*>(test)) return call->resolved.get();
  return test;
}

bool KeyOfConjunct(const Ast::Expression* conjunct, IndexKey& key, bool allowPrefixes) {
  const auto* coalesce = dynamic_cast<const Ast::CoalesceBool*>(conjunct);
  if (coalesce == nullptr || coalesce->nullValue) return false;
  const Ast::Expression* test = ResolvedCall(coalesce->child.get());
  // A test of an array's elements holds for some element, so the element's key is the array's.
  const auto* search = dynamic_cast<const Ast::ArraySearch*>(test);
  if (search != nullptr) test = ResolvedCall(search->predicate.get());
  IndexKey found;
  bool ok = false;
  if (const auto* equal = dynamic_cast<const Ast::Equal*>(test)) {
    const bool constantRight = dynamic_cast<const Ast::BaseConstant*>(equal->right.get()) != nullptr;
    const Ast::ExpressionPtr& field = constantRight ? equal->left : equal->right;
    const Ast::ExpressionPtr& constant = constantRight ? equal->right : equal->left;
    ok = KeyOfMembers(field.get(), {constant}, found, search);
  } else if (const auto* set = dynamic_cast<const Ast::InSet*>(test)) {
    found.folded = !set->caseSensitive;
    ok = KeyOfMembers(set->left.get(), set->rights, found, search);
  } else if (const auto* like = dynamic_cast<const Ast::Like*>(test)) {
    ok = KeyOfLike(*like, found, allowPrefixes, search);
  } else if (const auto* regex = dynamic_cast<const Ast::LuceneRegexMatch*>(test)) {
    ok = KeyOfRegex(*regex, found, allowPrefixes, search);
  } else if (const auto* cidr = dynamic_cast<const Ast::CidrMatch*>(test)) {
    ok = KeyOfCidr(*cidr, found, search);
  } else if (const auto* starts = dynamic_cast<const Ast::StartsWith*>(test)) {
    ok = KeyOfStringCall(*starts, VM::Opcode::StartsWith, found, allowPrefixes, search);
  } else if (const auto* ends = dynamic_cast<const Ast::EndsWith*>(test)) {
    ok = KeyOfStringCall(*ends, VM::Opcode::EndsWith, found, allowPrefixes, search);
  } else if (const auto* contains = dynamic_cast<const Ast::StringContains*>(test)) {
    ok = KeyOfStringCall(*contains, VM::Opcode::Contains, found, allowPrefixes, search);
  }
  if (!ok) return false;
  std::sort(found.numbers.begin(), found.numbers.end());
  found.numbers.erase(std::unique(found.numbers.begin(), found.numbers.end()), found.numbers.end());
  std::sort(found.texts.begin(), found.texts.end());
  found.texts.erase(std::unique(found.texts.begin(), found.texts.end()), found.texts.end());
  std::sort(found.grams.begin(), found.grams.end());
  found.grams.erase(std::unique(found.grams.begin(), found.grams.end()), found.grams.end());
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

namespace {

constexpr size_t kGramBits = 1 << 16;

size_t GramBit(uint32_t gram) { return (gram * 2654435761u) >> 16; }

}  // namespace

void RuleIndex::Add(const IndexKey& key, uint32_t rule) {
  // In path order, so that Collect finds the levels a probe shares with the one before once.
  auto at = std::lower_bound(probes_.begin(), probes_.end(), key, [](const Probe& p, const IndexKey& k) {
    return std::tie(p.path, p.folded) < std::tie(k.path, k.folded);
  });
  Probe* probe = nullptr;
  if (at != probes_.end() && at->path == key.path && at->folded == key.folded) {
    probe = &*at;
  } else {
    probe = &*probes_.emplace(at);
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
  for (const CidrNetwork& network : key.networks) {
    uint32_t mask = 0, address = 0;
    std::memcpy(&mask, network.mask, 4);
    std::memcpy(&address, network.address, 4);
    auto group = std::find_if(probe->networks.begin(), probe->networks.end(),
                              [&](const auto& g) { return g.first == mask; });
    if (group == probe->networks.end())
      group = probe->networks.insert(probe->networks.end(), {mask, {}});
    group->second[address].push_back(rule);
  }
  if (!key.grams.empty() && probe->gramBits.empty()) probe->gramBits.assign(kGramBits / 64, 0);
  for (uint32_t gram : key.grams) {
    probe->grams[gram].push_back(rule);
    probe->gramBits[GramBit(gram) / 64] |= uint64_t{1} << (GramBit(gram) % 64);
  }
  for (uint64_t number : key.numbers) probe->numbers[key.elementType][number].push_back(rule);
}

ElementPaths RuleIndex::Paths() const {
  ElementPaths paths;
  for (const Probe& probe : probes_)
    if (std::find(paths.begin(), paths.end(), probe.path) == paths.end()) paths.push_back(probe.path);
  return paths;
}

void RuleIndex::Collect(const EventRecord& event, std::vector<uint32_t>& out) const {
  constexpr size_t kLevels = 8;
  // levels[i] is what the first i names of the last probe's path lead to, for i up to resolved.
  const DataElement* levels[kLevels + 1];
  levels[0] = &event.root;
  size_t resolved = 0;
  const std::vector<std::string>* last = nullptr;
  for (const Probe& probe : probes_) {
    size_t depth = 0;
    if (last != nullptr) {
      const size_t shared = std::min(resolved, probe.path.size());
      while (depth < shared && (*last)[depth] == probe.path[depth]) ++depth;
    }
    const DataElement* element = levels[depth];
    size_t at = depth;
    for (; at < probe.path.size(); ++at) {
      const DataElement* child = nullptr;
      if (element->GetType() != DataElement::List ||
          !DataElement::FindChild(*element, probe.path[at], child)) {
        element = nullptr;
        break;
      }
      element = child;
      if (at < kLevels) levels[at + 1] = child;
    }
    last = &probe.path;
    resolved = std::min(at, kLevels);
    if (element == nullptr) continue;
    if (element->GetType() != DataElement::Array) {
      CollectOne(probe, *element, out);
      continue;
    }
    for (const DataElement& item : element->GetArray()) CollectOne(probe, item, out);
  }
}

void RuleIndex::CollectOne(const Probe& probe, const DataElement& element,
                           std::vector<uint32_t>& out) {
  const std::vector<uint32_t>* rules = nullptr;
  switch (element.GetType()) {
    case DataElement::String: {
      // The folded text goes to room kept by the thread, so a probe asks the heap for nothing.
      thread_local std::string folded;
      if (probe.folded) Folding::FoldInto(element.GetString(), folded);
      const std::string_view text =
          probe.folded ? std::string_view(folded) : std::string_view(element.GetString());
      auto found = probe.texts.find(text);
      if (found != probe.texts.end()) rules = &found->second;
      for (const auto& [length, starts] : probe.prefixes) {
        if (length > text.size()) continue;
        auto start = starts.find(text.substr(0, length));
        if (start != starts.end()) out.insert(out.end(), start->second.begin(), start->second.end());
      }
      if (!probe.grams.empty()) {
        for (size_t at = 0; at + 4 <= text.size(); ++at) {
          uint32_t gram = 0;
          std::memcpy(&gram, text.data() + at, 4);
          const size_t bit = GramBit(gram);
          if ((probe.gramBits[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) continue;
          auto hit = probe.grams.find(gram);
          if (hit != probe.grams.end()) out.insert(out.end(), hit->second.begin(), hit->second.end());
        }
      }
      uint8_t address[16] = {};
      if (!probe.networks.empty() &&
          IpUtils::ParseAddress(element.GetString(), IpUtils::IPv4, address) == StatusCode::Success) {
        uint32_t word = 0;
        std::memcpy(&word, address, 4);
        for (const auto& [mask, networks] : probe.networks) {
          auto hit = networks.find(word & mask);
          if (hit != networks.end()) out.insert(out.end(), hit->second.begin(), hit->second.end());
        }
      }
      if (folded.capacity() > 64 * 1024) std::string().swap(folded);
      break;
    }
    case DataElement::Bool:
    case DataElement::Signed:
    case DataElement::Unsigned: {
      const uint64_t number = element.GetType() == DataElement::Bool ? (element.GetBool() ? 1 : 0)
                                                                     : element.GetUnsigned();
      const auto& numbers = probe.numbers[element.GetType()];
      auto found = numbers.find(number);
      if (found != numbers.end()) rules = &found->second;
      break;
    }
    default:
      break;
  }
  if (rules != nullptr) out.insert(out.end(), rules->begin(), rules->end());
}

}  // namespace RulqLib

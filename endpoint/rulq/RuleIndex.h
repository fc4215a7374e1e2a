#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "EventRecord.h"
#include "IpUtils.h"

namespace RulqLib {

namespace Ast {
class EventFilter;
}

// A field path and the values one of which it must hold for a filter to match: a top-level
// conjunct field == constant of one exact type (boolean, signed, unsigned or string), a set
// test over such constants, like patterns (exact ones by value, the others by the text before
// their first wildcard), or a literal that startswith, endswith or stringcontains requires.
// Caseless forms hold folded texts and are looked up with the event's text folded. A test of an
// array field's elements is keyed as its element; any element of the event's array reaches it.
struct IndexKey {
  std::vector<std::string> path;
  uint32_t elementType = 0;  // the DataElement code the value is read with
  std::vector<uint64_t> numbers;
  std::vector<std::string> texts;
  // Like patterns with wildcards: the text must start with one of these (never empty).
  std::vector<std::string> prefixes;
  // Four bytes of a text every match must contain, read as one word: patterns that start with
  // a wildcard, and regular expressions.
  std::vector<uint32_t> grams;
  // cidrmatch over IPv4 networks only: the address the text reads as lies in one of these.
  std::vector<CidrNetwork> networks;
  bool folded = false;
};

// Finds such a conjunct in an analysed filter; false when it has none.
bool FindIndexKey(const Ast::EventFilter& filter, IndexKey& key);

// Rules reached by the value an event carries at a field path; the rest run on every event.
class RuleIndex {
 public:
  void Add(const IndexKey& key, uint32_t rule);
  bool Empty() const { return probes_.empty(); }
  // The paths Collect reads, each once.
  ElementPaths Paths() const;
  // Appends the rules whose key the event carries, in no particular order, some maybe twice.
  void Collect(const EventRecord& event, std::vector<uint32_t>& out) const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct Probe {
    std::vector<std::string> path;
    bool folded = false;
    // By element code: booleans, signed and unsigned values; texts apart.
    std::unordered_map<uint64_t, std::vector<uint32_t>> numbers[5];
    using TextMap =
        std::unordered_map<std::string, std::vector<uint32_t>, TextHash, std::equal_to<>>;
    TextMap texts;
    std::vector<std::pair<size_t, TextMap>> prefixes;  // by prefix length
    std::unordered_map<uint32_t, std::vector<uint32_t>> grams;
    std::vector<uint64_t> gramBits;  // a bit per hashed gram, so most words of a text cost one test
    // By mask: the network address under it (both as the four bytes read as one word).
    std::vector<std::pair<uint32_t, std::unordered_map<uint32_t, std::vector<uint32_t>>>> networks;
  };
  static void CollectOne(const Probe& probe, const DataElement& element, std::vector<uint32_t>& out);

  std::vector<Probe> probes_;
};

}  // namespace RulqLib

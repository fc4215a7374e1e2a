#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FilterRecords.h"

namespace Value {
class Map;
}

namespace FilterLib {

// Which filters of a list a document can match at all, found by one walk per indexed field.
// A filter is keyed by one included top-level entry whose every value can be looked up: exact
// values, cased or folded, and digests of whole values go into a hash map; wildcard patterns
// that begin with a literal go into a trie of those literals. Filters without such an entry are candidates for every
// document, so the candidates are never fewer than the filters that match.
class FilterIndex {
 public:
  explicit FilterIndex(const std::vector<Filter>& filters);

  // The positions of the candidate filters, ascending and without repeats.
  void Candidates(const Value::Map& document, std::vector<uint32_t>& out) const;

  size_t Keyed() const { return keyed_; }
  size_t Unkeyed() const { return unkeyed_.size(); }

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct TrieNode {
    std::vector<std::pair<unsigned char, uint32_t>> children;  // sorted by byte
    std::vector<uint32_t> filters;                             // whose literal ends here
  };
  // One field path read in one way.
  struct Probe {
    std::vector<std::string> path;
    bool folded = false;
    bool hashed = false;  // exact holds digests of salt and text
    std::string salt;
    std::vector<uint32_t> all;  // of a hashed probe: the fallback when a digest fails
    std::unordered_map<std::string, std::vector<uint32_t>, TextHash, std::equal_to<>> exact;
    std::vector<TrieNode> trie;  // empty, or the root first
  };

  Probe& ProbeFor(const std::vector<std::string>& path, bool folded, bool hashed,
                  const std::string& salt);
  static bool HashOf(const std::string& salt, const std::string& text, std::string& hex);
  static void AddPrefix(Probe& probe, std::string_view prefix, uint32_t filter);
  static void Lookup(const Probe& probe, std::string_view text, std::vector<uint32_t>& out);

  std::vector<Probe> probes_;
  std::vector<uint32_t> unkeyed_;
  size_t keyed_ = 0;
};

}  // namespace FilterLib

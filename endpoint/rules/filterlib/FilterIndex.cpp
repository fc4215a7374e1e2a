#include "FilterIndex.h"

#include <algorithm>

#include "CaseFold.h"
#include "FilterLibCompat.h"
#include "Hash.h"
#include "Value.h"

namespace FilterLib {

namespace {

enum class KeyKind { None, Exact, Prefix, Hash };

struct Key {
  KeyKind kind = KeyKind::None;
  bool folded = false;
  std::vector<std::string> texts;  // as looked up: folded when folded; digests when hashed
  std::string salt;
};

// The bytes before the first wildcard. A caseless pattern keeps only its leading ASCII: the
// caseless match may join a folded text to code points that this byte prefix would not show.
std::string LiteralPrefix(const std::string& pattern, bool folded) {
  std::string text = folded ? RulqLib::Folding::Fold(pattern) : pattern;
  size_t end = text.find_first_of("*?");
  if (end == std::string::npos) end = text.size();
  if (folded) {
    size_t ascii = 0;
    while (ascii < end && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    end = ascii;
  }
  text.resize(end);
  return text;
}

// The entry's lookup texts when it can key a filter: it must hold only if the field holds one
// of them, and then every value must give one.
Key KeyOf(const FilterEntry& entry) {
  Key key;
  if (!entry.included || entry.values.empty()) return key;
  switch (entry.comparison) {
    case COMPARISON_EXACT_CASED:
    case COMPARISON_EXACT_CASELESS:
      key.folded = entry.comparison == COMPARISON_EXACT_CASELESS;
      for (const std::string& value : entry.values)
        key.texts.push_back(key.folded ? RulqLib::Folding::Fold(value) : value);
      key.kind = KeyKind::Exact;
      return key;
    case COMPARISON_WILDCARD_CASED:
    case COMPARISON_WILDCARD_CASELESS:
      key.folded = entry.comparison == COMPARISON_WILDCARD_CASELESS;
      for (const std::string& value : entry.values) {
        std::string prefix = LiteralPrefix(value, key.folded);
        if (prefix.empty()) return {};
        key.texts.push_back(std::move(prefix));
      }
      key.kind = KeyKind::Prefix;
      return key;
    case COMPARISON_HASH_CASED:
    case COMPARISON_HASH_CASELESS:
      // Values: salt, start, length, digests. A slice would need the substring rules again.
      if (entry.values.size() < 4 || entry.values[1] != "0" || entry.values[2] != "0") return key;
      key.folded = entry.comparison == COMPARISON_HASH_CASELESS;
      key.salt = entry.values[0];
      key.texts.assign(entry.values.begin() + 3, entry.values.end());
      key.kind = KeyKind::Hash;
      return key;
    default:
      return key;
  }
}

// The texts the compiled walk would compare: a list at any key is searched element by element.
void CollectTexts(const Value::Base* value, const std::vector<std::string>& path, size_t at,
                  std::vector<std::string>& out) {
  if (value == nullptr) return;
  if (at == path.size()) {
    std::string text;
    if (value->GetString(text) == StatusCode::Success) out.push_back(std::move(text));
    return;
  }
  if (value->GetType() != Value::Type::Map) return;
  const Value::Ptr* member = static_cast<const Value::Map&>(*value).Find(path[at]);
  if (member == nullptr || !*member) return;
  if ((*member)->GetType() == Value::Type::Vector) {
    const auto& list = static_cast<const Value::Vector&>(**member);
    for (size_t i = 0; i < list.Size(); ++i) {
      Value::Ptr element;
      if (list.GetAt(i, element) != StatusCode::Success) break;
      CollectTexts(element.get(), path, at + 1, out);
    }
    return;
  }
  CollectTexts(member->get(), path, at + 1, out);
}

}  // namespace

FilterIndex::FilterIndex(const std::vector<Filter>& filters) {
  struct Candidate {
    Key key;
    std::vector<std::string> path;
    std::vector<std::string> counted;  // the texts as counted across the list
  };
  // Which entry keys a filter is decided by how many filters share its texts, so that a value
  // common to the whole list (a user every filter names) does not become everyone's key.
  std::vector<std::vector<Candidate>> perFilter(filters.size());
  std::unordered_map<std::string, size_t> shared;
  for (size_t i = 0; i < filters.size(); ++i) {
    for (const FilterEntry& entry : filters[i].entries) {
      Candidate candidate{KeyOf(entry), RulqLib::FilterLibCompat::SplitPath(entry.field), {}};
      if (candidate.key.kind == KeyKind::None || candidate.path.empty()) continue;
      std::string prefix(1, static_cast<char>('0' + static_cast<int>(candidate.key.kind) * 2 +
                                              (candidate.key.folded ? 1 : 0)));
      for (const std::string& key : candidate.path) prefix.append(key).push_back('\0');
      prefix.append(candidate.key.salt).push_back('\0');
      for (const std::string& text : candidate.key.texts) {
        candidate.counted.push_back(prefix + text);
        ++shared[candidate.counted.back()];
      }
      perFilter[i].push_back(std::move(candidate));
    }
  }
  for (size_t i = 0; i < filters.size(); ++i) {
    const auto position = static_cast<uint32_t>(i);
    const Candidate* best = nullptr;
    size_t bestCost = 0;
    for (const Candidate& candidate : perFilter[i]) {
      size_t cost = 0;
      for (const std::string& counted : candidate.counted) cost += shared[counted];
      if (best == nullptr || cost < bestCost) {
        best = &candidate;
        bestCost = cost;
      }
    }
    if (best == nullptr) {
      unkeyed_.push_back(position);
      continue;
    }
    Probe& probe = ProbeFor(best->path, best->key.folded, best->key.kind == KeyKind::Hash,
                            best->key.salt);
    for (const std::string& text : best->key.texts) {
      if (best->key.kind != KeyKind::Prefix) {
        std::vector<uint32_t>& into = probe.exact[text];
        if (into.empty() || into.back() != position) into.push_back(position);
        if (probe.hashed && (probe.all.empty() || probe.all.back() != position))
          probe.all.push_back(position);
      } else {
        AddPrefix(probe, text, position);
      }
    }
    ++keyed_;
  }
}

FilterIndex::Probe& FilterIndex::ProbeFor(const std::vector<std::string>& path, bool folded,
                                          bool hashed, const std::string& salt) {
  for (Probe& probe : probes_)
    if (probe.folded == folded && probe.hashed == hashed && probe.salt == salt &&
        probe.path == path)
      return probe;
  Probe& probe = probes_.emplace_back();
  probe.path = path;
  probe.folded = folded;
  probe.hashed = hashed;
  probe.salt = salt;
  return probe;
}

void FilterIndex::AddPrefix(Probe& probe, std::string_view prefix, uint32_t filter) {
  if (probe.trie.empty()) probe.trie.emplace_back();
  uint32_t node = 0;
  for (const char c : prefix) {
    const auto byte = static_cast<unsigned char>(c);
    auto& children = probe.trie[node].children;
    auto it = std::lower_bound(children.begin(), children.end(), byte,
                               [](const auto& child, unsigned char b) { return child.first < b; });
    if (it != children.end() && it->first == byte) {
      node = it->second;
      continue;
    }
    const auto next = static_cast<uint32_t>(probe.trie.size());
    children.insert(it, {byte, next});
    probe.trie.emplace_back();  // invalidates children; node is re-read by index
    node = next;
  }
  std::vector<uint32_t>& into = probe.trie[node].filters;
  if (into.empty() || into.back() != filter) into.push_back(filter);
}

bool FilterIndex::HashOf(const std::string& salt, const std::string& text, std::string& hex) {
  const std::shared_ptr<Hash> digest = Hash::Create(Hash::Sha256);
  return digest && digest->Update(salt.data(), salt.size()) == StatusCode::Success &&
         digest->Update(text.data(), text.size()) == StatusCode::Success &&
         digest->FinalHex(hex) == StatusCode::Success;
}

void FilterIndex::Lookup(const Probe& probe, std::string_view text, std::vector<uint32_t>& out) {
  if (auto found = probe.exact.find(text); found != probe.exact.end())
    out.insert(out.end(), found->second.begin(), found->second.end());
  if (probe.trie.empty()) return;
  uint32_t node = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const auto& children = probe.trie[node].children;
    auto it = std::lower_bound(children.begin(), children.end(), byte,
                               [](const auto& child, unsigned char b) { return child.first < b; });
    if (it == children.end() || it->first != byte) return;
    node = it->second;
    const auto& filters = probe.trie[node].filters;
    out.insert(out.end(), filters.begin(), filters.end());
  }
}

void FilterIndex::Candidates(const Value::Map& document, std::vector<uint32_t>& out) const {
  out.assign(unkeyed_.begin(), unkeyed_.end());
  std::vector<std::string> texts;
  for (const Probe& probe : probes_) {
    texts.clear();
    CollectTexts(&document, probe.path, 0, texts);
    for (const std::string& text : texts) {
      if (!probe.hashed) {
        Lookup(probe, probe.folded ? RulqLib::Folding::Fold(text) : text, out);
        continue;
      }
      // Caseless digests are taken over the text with only A-Z lowered.
      std::string digest;
      if (HashOf(probe.salt, probe.folded ? RulqLib::Folding::LowerAscii(text) : text, digest))
        Lookup(probe, digest, out);
      else
        out.insert(out.end(), probe.all.begin(), probe.all.end());
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace FilterLib

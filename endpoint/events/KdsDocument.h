#pragma once

// The KDS side of the field inventories: the writer and reader steps each row expands to.
// Included by the sources only.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Event.h"

enum class KdsFlag { Any, S, D };

constexpr uint64_t KdsPrefixHash(std::string_view prefix) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : prefix) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return hash;
}

// The key path of an inventory row, split into its section's prefix and its last name when
// the program is compiled: a rendering looks up dozens of them.
struct KdsPath {
  consteval KdsPath(const char* path) : text(path) {  // NOLINT: made from the rows' literals
    size_t length = 0;
    while (path[length] != '\0') ++length;
    size_t leafAt = length;
    while (leafAt > 0 && path[leafAt - 1] != '.') --leafAt;
    prefixLength = leafAt == 0 ? 0 : leafAt - 1;
    leafLength = length - leafAt;
    hash = KdsPrefixHash(Prefix());
  }
  constexpr std::string_view Prefix() const { return {text, prefixLength}; }
  constexpr std::string_view Leaf() const {
    return {text + (prefixLength == 0 ? 0 : prefixLength + 1), leafLength};
  }

  const char* text;
  size_t prefixLength = 0;
  size_t leafLength = 0;
  uint64_t hash = 0;
};

// Sections of one document, looked up once per rendering or reading by their dotted prefix.
// Prefixes point into the inventories' literals, so they stay valid for the whole call.
class KdsSections {
 public:
  explicit KdsSections(Value::Map& root) : root_(root) {}
  // The section holding the last name of the path; nullptr when it is missing (or no map) and
  // create is false. With create, a missing section is added and a value that is no map is
  // replaced by a new section.
  Value::Map* Of(const KdsPath& path, std::string_view& leaf, bool create) {
    leaf = path.Leaf();
    return path.prefixLength == 0 ? &root_ : Section(path.Prefix(), path.hash, create);
  }
  Value::Map* Section(std::string_view prefix, uint64_t hash, bool create);

 private:
  struct Entry {
    std::string_view prefix;
    uint64_t hash;
    Value::Map map;
    bool present;
  };
  Entry* Find(std::string_view prefix, uint64_t hash);

  Value::Map& root_;
  std::deque<Entry> entries_;
};

// One rendering into a document. A section comes into being with its first content, or with
// a present list whose key stays unwritten, so sections follow from the rows alone.
class KdsDocumentWriter {
 public:
  KdsDocumentWriter(Value::Map& document, uint8_t sessionData, uint8_t diagnostic, uint8_t third)
      : sections_(document), session_(sessionData), diagnostic_(diagnostic), third_(third) {}

  bool Allows(KdsFlag flag) const {
    return flag == KdsFlag::Any || (flag == KdsFlag::S ? session_ != 0 : diagnostic_ != 0);
  }

  void Text(const KdsPath& path, std::string_view value);
  void U32(const KdsPath& path, uint32_t value);
  void U64(const KdsPath& path, uint64_t value);
  void S64(const KdsPath& path, int64_t value);
  void Bool(const KdsPath& path, bool value);
  void Time(const KdsPath& path, uint64_t ticks);
  void Texts(const KdsPath& path, const TextList& values);
  // An empty Vector stands in for an absent or empty list.
  void TextsAlways(const KdsPath& path, bool present, const TextList& values);
  template <class Nested>
  void Docs(const KdsPath& path, std::vector<Nested>&& entries) {
    std::string_view leaf;
    Value::Map* section = sections_.Of(path, leaf, true);
    if (section == nullptr) return;
    for (Nested& entry : entries) {
      Value::Map element;
      entry.CopyDocument(element, 1, diagnostic_, third_);
      section->AppendMap(leaf, element);
    }
  }

 private:
  template <class T>
  void Put(const KdsPath& path, T value, StatusCode (Value::Map::*set)(std::string_view, T));

  KdsSections sections_;
  uint8_t session_;
  uint8_t diagnostic_;
  uint8_t third_;
  // An event's times are mostly one and the same: formatted once per rendering.
  bool formatted_ = false;
  uint64_t formattedTicks_ = 0;
  std::string formattedText_;
};

// One reading of a parsed document: a key is read only when every section on its path is an
// object and its value has the row's kind.
class KdsDocumentReader {
 public:
  explicit KdsDocumentReader(Value::Map& document) : sections_(document) {}

  bool Text(const KdsPath& path, std::string& out);
  bool U32(const KdsPath& path, uint32_t& out);
  bool U64(const KdsPath& path, uint64_t& out);
  bool S64(const KdsPath& path, int64_t& out);
  bool Bool(const KdsPath& path, bool& out);
  // A text that is no KDS time reads as 0 ticks.
  bool Time(const KdsPath& path, uint64_t& out);
  // Elements without a text form are left out.
  bool Texts(const KdsPath& path, TextList& out);
  // Each object element goes through the entry type's own reader; other elements are left out.
  template <class Nested>
  bool Docs(const KdsPath& path, std::vector<Nested>& out) {
    std::string_view leaf;
    size_t count = 0;
    const Value::Map* section = Array(path, leaf, count);
    if (section == nullptr) return false;
    out.clear();
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      Value::Map element;
      if (section->GetMapFromArray(leaf, i, element) != StatusCode::Success) continue;
      std::string text;
      element.AppendJson(text);
      out.emplace_back();
      out.back().ReadKdsJson(text);
    }
    return true;
  }

 private:
  template <class T>
  bool Get(const KdsPath& path, T& out,
           StatusCode (Value::Map::*get)(std::string_view, T&) const);
  // The section holding the list and its element count; nullptr when there is no list.
  const Value::Map* Array(const KdsPath& path, std::string_view& leaf, size_t& count);

  KdsSections sections_;
};

// Parses the text into document; on failure traces and returns the parser's status.
StatusCode ParseKdsJson(const std::string& text, Value::Map& document);

// The presence words of a class part, read while the caller holds the object's field lock
// for the whole rendering, so the rows read the members themselves.
struct KdsPresence {
  const uint64_t* words;
  bool Passes(unsigned bit) const { return PresenceTest(words, bit); }
};

// Row expansions. Inside a member function of the class, with its field lock held: `gate` is
// the presence view, `writer` or `reader` the call's helper.
#define NV_KDS_WRITE(name, kind, bit, keyed, merge, copy, element, kdsKind, flag, path) \
  NV_KDS_WRITE_##kdsKind(name, bit, KdsFlag::flag, path)
#define NV_KDS_WRITE_None(name, bit, flag, path)
#define NV_KDS_WRITE_ONE(method, cast, name, bit, flag, path) \
  if (writer.Allows(flag) && gate.Passes(bit)) writer.method(path, cast(name));
// Texts and lists are read in place: the field lock is held for the whole rendering.
#define NV_KDS_WRITE_Text(...) NV_KDS_WRITE_ONE(Text, , __VA_ARGS__)
#define NV_KDS_WRITE_Path(...) NV_KDS_WRITE_ONE(Text, NV_KDS_PATH_TEXT, __VA_ARGS__)
#define NV_KDS_WRITE_U32(...) NV_KDS_WRITE_ONE(U32, static_cast<uint32_t>, __VA_ARGS__)
#define NV_KDS_WRITE_U64(...) NV_KDS_WRITE_ONE(U64, static_cast<uint64_t>, __VA_ARGS__)
#define NV_KDS_WRITE_S64(...) NV_KDS_WRITE_ONE(S64, static_cast<int64_t>, __VA_ARGS__)
#define NV_KDS_WRITE_Bool(...) NV_KDS_WRITE_ONE(Bool, static_cast<bool>, __VA_ARGS__)
#define NV_KDS_WRITE_Time(...) NV_KDS_WRITE_ONE(Time, static_cast<uint64_t>, __VA_ARGS__)
#define NV_KDS_WRITE_Texts(...) NV_KDS_WRITE_ONE(Texts, KdsTextsOf, __VA_ARGS__)
#define NV_KDS_WRITE_Docs(...) NV_KDS_WRITE_ONE(Docs, NV_KDS_COPY, __VA_ARGS__)
#define NV_KDS_WRITE_TextsAlways(name, bit, flag, path)                 \
  if (writer.Allows(flag)) {                                            \
    const bool present = gate.Passes(bit);                              \
    writer.TextsAlways(path, present, present ? KdsTextsOf(name) : KdsNoTexts()); \
  }
#define NV_KDS_COPY(member) std::decay_t<decltype(member)>(member)
inline const TextList& KdsTextsOf(const TextList& texts) { return texts; }
inline TextList KdsTextsOf(const CapabilitySet& set) { return set.Names(); }
inline const TextList& KdsNoTexts() {
  static const TextList none;
  return none;
}
#define NV_KDS_PATH_TEXT(value) (value).Text()

#define NV_KDS_READ(name, kind, bit, keyed, merge, copy, element, kdsKind, flag, path) \
  NV_KDS_READ_##kdsKind(name, kind, path)
#define NV_KDS_READ_None(name, kind, path)
#define NV_KDS_READ_ONE(method, type, make, name, kind, path) \
  {                                                           \
    type value{};                                             \
    if (reader.method(path, value)) Set##name(make(value));   \
  }
#define NV_KDS_CAST(kind) static_cast<NV_KIND_##kind>
#define NV_KDS_READ_Text(name, kind, path) NV_KDS_READ_ONE(Text, std::string, std::move, name, kind, path)
#define NV_KDS_READ_Path(name, kind, path) \
  NV_KDS_READ_ONE(Text, std::string, NV_KDS_MAKE_PATH, name, kind, path)
#define NV_KDS_READ_U32(name, kind, path) \
  NV_KDS_READ_ONE(U32, uint32_t, NV_KDS_CAST(kind), name, kind, path)
#define NV_KDS_READ_U64(name, kind, path) \
  NV_KDS_READ_ONE(U64, uint64_t, NV_KDS_CAST(kind), name, kind, path)
#define NV_KDS_READ_S64(name, kind, path) \
  NV_KDS_READ_ONE(S64, int64_t, NV_KDS_CAST(kind), name, kind, path)
#define NV_KDS_READ_Bool(name, kind, path) NV_KDS_READ_ONE(Bool, bool, , name, kind, path)
#define NV_KDS_READ_Time(name, kind, path) NV_KDS_READ_ONE(Time, uint64_t, , name, kind, path)
#define NV_KDS_READ_Texts(name, kind, path) NV_KDS_READ_ONE(Texts, TextList, std::move, name, kind, path)
#define NV_KDS_READ_TextsAlways NV_KDS_READ_Texts
#define NV_KDS_READ_Docs(name, kind, path) \
  NV_KDS_READ_ONE(Docs, NV_KIND_##kind, std::move, name, kind, path)
#define NV_KDS_MAKE_PATH(value) FileSystemPath(std::move(value))

// The nested entries read their keys by the field kind of their rows.
#define NV_KDS_READ_NESTED(name, kind, bit, keyed, merge, copy, element) \
  NV_KDS_READ_NESTED_##kind(name, kind, element)
#define NV_KDS_READ_NESTED_TextList NV_KDS_READ_Texts
#define NV_KDS_READ_NESTED_U32 NV_KDS_READ_U32
#define NV_KDS_READ_NESTED_Path NV_KDS_READ_Path
#define NV_KDS_READ_NESTED_Text NV_KDS_READ_Text

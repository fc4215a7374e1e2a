#pragma once

// Accessor and carry bodies generated from the field inventories; included by the sources only.

#include <utility>

#include "DataElement.h"
#include "Event.h"
#include "KDSUtilities.h"

enum class CarryRule { Copy, Append, Share, Skip, Count, CountOf, Entries };

template <class T>
T ReadField(RwLock& lock, const uint64_t* words, unsigned bit, const char* key, const T& member) {
  ReadLocked locked(lock);
  if (key != nullptr && !PresenceTest(words, bit)) Event::ReportUnassigned(key);
  return member;
}

// The appended form of a merged list: the target's entries, then the source's.
inline void PrependTargetList(TextList& value, TextList&& target) {
  target.insert(target.end(), std::make_move_iterator(value.begin()),
                std::make_move_iterator(value.end()));
  value = std::move(target);
}
template <class T>
void PrependTargetList(T&, T&&) {}

#define NV_AFTER_SET_Count(name, words, bit)        \
  name##Count = static_cast<uint32_t>(name.size()); \
  PresenceSet(words, (bit) + 1);
#define NV_AFTER_SET_Copy(name, words, bit)
#define NV_AFTER_SET_Skip(name, words, bit)
#define NV_AFTER_SET_Entries(name, words, bit)

#define NV_KEY_1(Class, name) #Class "::" #name
#define NV_KEY_0(Class, name) nullptr

#define NV_DEFINE_ACCESSORS(Class, words, name, kind, bit, keyed, copy)         \
  NV_KIND_##kind Class::Get##name() const {                                     \
    return ReadField(FieldLock, words, bit, NV_KEY_##keyed(Class, name), name); \
  }                                                                             \
  void Class::Set##name(const NV_KIND_##kind& value) {                          \
    {                                                                           \
      WriteLocked locked(FieldLock);                                            \
      name = value;                                                             \
      PresenceSet(words, bit);                                                  \
      NV_AFTER_SET_##copy(name, words, bit)                                     \
    }                                                                           \
    MarkDocumentDirty();                                                        \
  }                                                                             \
  void Class::Set##name(NV_KIND_##kind&& value) {                               \
    {                                                                           \
      WriteLocked locked(FieldLock);                                            \
      name = std::move(value);                                                  \
      PresenceSet(words, bit);                                                  \
      NV_AFTER_SET_##copy(name, words, bit)                                     \
    }                                                                           \
    MarkDocumentDirty();                                                        \
  }                                                                             \
  bool Class::Has##name() const {                                               \
    ReadLocked locked(FieldLock);                                               \
    return PresenceTest(words, bit);                                            \
  }                                                                             \
  void Class::Clear##name() {                                                   \
    WriteLocked locked(FieldLock);                                              \
    if (!PresenceTest(words, bit)) return;                                      \
    PresenceClear(words, bit);                                                  \
    MarkDocumentDirty();                                                        \
  }

// One field of a merge or copy: only what the source has assigned reaches the target, and at
// most one of the two field locks is held at a time. A count is carried only when the source
// has its list or the target has none, so a source without the list keeps the target's count.
// `sourceHas(bit)` tells the source's presence, `hasBit` is the target's presence test.
#define NV_CARRY_IF(target, source, merge, name, bit, mergeRule, copyRule, sourceHas, hasBit) \
  do {                                                                                        \
    const CarryRule rule = (merge) ? CarryRule::mergeRule : CarryRule::copyRule;              \
    if (rule == CarryRule::Skip || !sourceHas(bit)) break;                                    \
    if (rule == CarryRule::CountOf && !sourceHas((bit)-1) && (target).hasBit((bit)-1))        \
      break;                                                                                  \
    auto value = (source).Get##name();                                                        \
    if (rule == CarryRule::Append && (target).Has##name())                                    \
      PrependTargetList(value, (target).Get##name());                                         \
    (target).Set##name(std::move(value));                                                     \
  } while (0)
#define NV_CARRY(target, source, merge, name, bit, mergeRule, copyRule, hasBit) \
  NV_CARRY_IF(target, source, merge, name, bit, mergeRule, copyRule, (source).hasBit, hasBit)

// Element-tree side of the inventories: a field goes into the tree when it is assigned and,
// unless hidden fields are asked for, its hidden bit is clear. The gate holds the field lock
// while it lives, so the fields are read as members, in one hold and without copies.
template <size_t N>
struct TreeGate {
  ReadLocked locked;
  uint64_t presence[N];
  uint64_t hidden[N];
  bool includeHidden;

  TreeGate(RwLock& lock, const uint64_t (&presenceWords)[N], const uint64_t (&hiddenWords)[N],
           bool include)
      : locked(lock), includeHidden(include) {
    for (size_t i = 0; i < N; ++i) {
      presence[i] = presenceWords[i];
      hidden[i] = hiddenWords[i];
    }
  }
  bool Passes(unsigned bit) const {
    return PresenceTest(presence, bit) && (includeHidden || !PresenceTest(hidden, bit));
  }
  bool Hidden(unsigned bit) const { return PresenceTest(hidden, bit); }
};

inline DataElement TextArrayElement(const TextList& texts) {
  DataElementArray array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.push_back(DataElement::FromString(text));
  return DataElement::FromArray(std::move(array));
}

inline DataElement CapabilityArrayElement(const CapabilitySet& set) {
  DataElementArray array;
  array.reserve(set.Size());
  for (int bit = 0; bit < CapabilityNames::kCount; ++bit) {
    if (set.Mask() & (uint64_t{1} << bit))
      array.push_back(DataElement::FromString(CapabilityNames::kNames[bit]));
  }
  return DataElement::FromArray(std::move(array));
}

// One list per object; an object whose own tree fails is left out.
template <class Nested>
DataElement NestedArrayElement(const std::vector<Nested>& objects, bool includeHidden) {
  DataElementArray array;
  array.reserve(objects.size());
  for (const Nested& object : objects) {
    DataElement element;
    if (object.BuildElementTree(element, includeHidden) == StatusCode::Success)
      array.push_back(std::move(element));
  }
  return DataElement::FromArray(std::move(array));
}

inline DataElement TimeTextElement(uint64_t ticks) {
  std::string text;
  KDSUtilities::FormatTimestampFileTime(text, ticks);
  return DataElement::FromString(std::move(text));
}

#define NV_ELEMENT_Bool(value, includeHidden) DataElement::FromBool(value)
#define NV_ELEMENT_U32(value, includeHidden) DataElement::FromUnsigned(value)
#define NV_ELEMENT_I32(value, includeHidden) DataElement::FromUnsigned(static_cast<uint32_t>(value))
#define NV_ELEMENT_U64(value, includeHidden) DataElement::FromUnsigned(value)
#define NV_ELEMENT_I64(value, includeHidden) DataElement::FromSigned(value)
#define NV_ELEMENT_Time(value, includeHidden) TimeTextElement(value)
#define NV_ELEMENT_Stat(value, includeHidden) DataElement::FromDouble(value)
#define NV_ELEMENT_Text(value, includeHidden) DataElement::FromString(value)
#define NV_ELEMENT_Path(value, includeHidden) DataElement::FromString((value).Text())
#define NV_ELEMENT_TextList(value, includeHidden) TextArrayElement(value)
#define NV_ELEMENT_Caps(value, includeHidden) CapabilityArrayElement(value)
#define NV_ELEMENT_Perf(value, includeHidden) DataElement()
#define NV_ELEMENT_PreviousList(value, includeHidden) NestedArrayElement(value, includeHidden)
#define NV_ELEMENT_UserGroupList(value, includeHidden) NestedArrayElement(value, includeHidden)
#define NV_ELEMENT_IoSkippedList(value, includeHidden) NestedArrayElement(value, includeHidden)

// The field counter `field` runs over the inventory; fields without an element are skipped.
#define NV_PUT_ELEMENT(tree, gate, name, kind, bit)           \
  if ((tree).HasElement(field) && (gate).Passes(bit))         \
    (tree).Put(field, NV_ELEMENT_##kind(name, includeHidden), (gate).Hidden(bit)); \
  ++field;

#pragma once

// Accessor and carry bodies generated from the field inventories; included by the sources only.

#include <utility>

#include "Event.h"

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

#define NV_AFTER_SET_Count(name, words, bit)                 \
  name##Count = static_cast<uint32_t>(name.size());          \
  PresenceSet(words, (bit) + 1);
#define NV_AFTER_SET_Copy(name, words, bit)
#define NV_AFTER_SET_Skip(name, words, bit)
#define NV_AFTER_SET_Entries(name, words, bit)

#define NV_KEY_1(Class, name) #Class "::" #name
#define NV_KEY_0(Class, name) nullptr

#define NV_DEFINE_ACCESSORS(Class, words, name, kind, bit, keyed, copy)                 \
  NV_KIND_##kind Class::Get##name() const {                                           \
    return ReadField(FieldLock, words, bit, NV_KEY_##keyed(Class, name), name);        \
  }                                                                                    \
  void Class::Set##name(const NV_KIND_##kind& value) {                               \
    {                                                                                  \
      WriteLocked locked(FieldLock);                                                   \
      name = value;                                                                    \
      PresenceSet(words, bit);                                                         \
      NV_AFTER_SET_##copy(name, words, bit)                                            \
    }                                                                                  \
    MarkDocumentDirty();                                                               \
  }                                                                                    \
  void Class::Set##name(NV_KIND_##kind&& value) {                                    \
    {                                                                                  \
      WriteLocked locked(FieldLock);                                                   \
      name = std::move(value);                                                         \
      PresenceSet(words, bit);                                                         \
      NV_AFTER_SET_##copy(name, words, bit)                                            \
    }                                                                                  \
    MarkDocumentDirty();                                                               \
  }                                                                                    \
  bool Class::Has##name() const {                                                      \
    ReadLocked locked(FieldLock);                                                      \
    return PresenceTest(words, bit);                                                   \
  }                                                                                    \
  void Class::Clear##name() {                                                          \
    WriteLocked locked(FieldLock);                                                     \
    if (!PresenceTest(words, bit)) return;                                             \
    PresenceClear(words, bit);                                                         \
    MarkDocumentDirty();                                                               \
  }

// One field of a merge or copy: only what the source has assigned reaches the target, and at
// most one of the two field locks is held at a time. A count is carried only when the source
// has its list or the target has none, so a source without the list keeps the target's count.
#define NV_CARRY(target, source, merge, name, bit, mergeRule, copyRule, hasBit)               \
  do {                                                                                         \
    const CarryRule rule = (merge) ? CarryRule::mergeRule : CarryRule::copyRule;               \
    if (rule == CarryRule::Skip || !(source).Has##name()) break;                               \
    if (rule == CarryRule::CountOf && !(source).hasBit((bit) - 1) && (target).hasBit((bit) - 1)) \
      break;                                                                                   \
    auto value = (source).Get##name();                                                         \
    if (rule == CarryRule::Append && (target).Has##name())                                     \
      PrependTargetList(value, (target).Get##name());                                          \
    (target).Set##name(std::move(value));                                                      \
  } while (0)

#pragma once

#include "EventObject.h"

// Field lists of the nested classes, in bit order (same columns as the event inventories).
#define NV_PREVIOUS_PROCESS_FIELDS(X)               \
  X(Args, TextList, 0, 1, Count, Count, "args")     \
  X(ArgsCount, U32, 1, 1, Skip, Skip, "args_count") \
  X(Path, Path, 2, 1, Copy, Copy, "executable")
#define NV_USER_GROUP_FIELDS(X)      \
  X(Id, U32, 0, 1, Copy, Copy, "id") \
  X(Name, Text, 1, 1, Copy, Copy, "name")
#define NV_IO_BYTES_SKIPPED_FIELDS(X)        \
  X(Length, U32, 0, 1, Copy, Copy, "length") \
  X(Offset, U32, 1, 1, Copy, Copy, "offset")

// An executable the process ran before, with its arguments.
class PreviousProcessNested final : public EventObject {
 public:
  PreviousProcessNested() = default;
  PreviousProcessNested(const PreviousProcessNested& other);
  PreviousProcessNested& operator=(const PreviousProcessNested& other);

  NV_PREVIOUS_PROCESS_FIELDS(NV_DECLARE_ACCESSORS)
  // Takes over the assigned fields of the source; Args brings its count along.
  bool HasBit(unsigned bit) const;
  static void AssignFrom(PreviousProcessNested* target, const PreviousProcessNested* source);
  StatusCode WriteKdsDocument(uint8_t o1, uint8_t o2, uint8_t o3) override;
  StatusCode ReadKdsJson(const std::string& text) override;
  // A sorted list of the assigned fields (hidden ones only when asked for) into out.
  StatusCode BuildElementTree(DataElement& out, bool includeHidden) const;

 private:
  NV_PREVIOUS_PROCESS_FIELDS(NV_DECLARE_MEMBER)
  uint64_t presence_[1]{};
  uint64_t hidden_[1]{};
};

// One group with its id and name.
class UserGroupNested final : public EventObject {
 public:
  UserGroupNested() = default;
  UserGroupNested(const UserGroupNested& other);
  UserGroupNested& operator=(const UserGroupNested& other);

  NV_USER_GROUP_FIELDS(NV_DECLARE_ACCESSORS)
  bool HasBit(unsigned bit) const;
  static void AssignFrom(UserGroupNested* target, const UserGroupNested* source);
  StatusCode WriteKdsDocument(uint8_t o1, uint8_t o2, uint8_t o3) override;
  StatusCode ReadKdsJson(const std::string& text) override;
  // A sorted list of the assigned fields (hidden ones only when asked for) into out.
  StatusCode BuildElementTree(DataElement& out, bool includeHidden) const;

 private:
  NV_USER_GROUP_FIELDS(NV_DECLARE_MEMBER)
  uint64_t presence_[1]{};
  uint64_t hidden_[1]{};
};

// One range of captured terminal output that was left out.
class IoBytesSkippedEntryNested final : public EventObject {
 public:
  IoBytesSkippedEntryNested() = default;
  IoBytesSkippedEntryNested(const IoBytesSkippedEntryNested& other);
  IoBytesSkippedEntryNested& operator=(const IoBytesSkippedEntryNested& other);

  NV_IO_BYTES_SKIPPED_FIELDS(NV_DECLARE_ACCESSORS)
  bool HasBit(unsigned bit) const;
  static void AssignFrom(IoBytesSkippedEntryNested* target,
                         const IoBytesSkippedEntryNested* source);
  StatusCode WriteKdsDocument(uint8_t o1, uint8_t o2, uint8_t o3) override;
  StatusCode ReadKdsJson(const std::string& text) override;
  // A sorted list of the assigned fields (hidden ones only when asked for) into out.
  StatusCode BuildElementTree(DataElement& out, bool includeHidden) const;

 private:
  NV_IO_BYTES_SKIPPED_FIELDS(NV_DECLARE_MEMBER)
  uint64_t presence_[1]{};
  uint64_t hidden_[1]{};
};

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "DataElement.h"

// The lists of an event class's element tree, worked out once from the dotted element paths of
// its field inventories: every list on a path is written, even when none of its fields is.
class ElementShape {
 public:
  // One path per field in inventory order; nullptr for a field that has no element.
  ElementShape(const char* const* paths, size_t count);

  static constexpr size_t kNoList = static_cast<size_t>(-1);

  struct List {
    std::string name;
    size_t parent;
    size_t entries;
    std::vector<std::string> names;  // of its entries, sorted as the tree keeps them
    size_t slot = 0;                 // its place among its parent's names
  };
  struct Leaf {
    size_t list;
    std::string name;
    size_t slot = 0;
  };

  const std::vector<List>& Lists() const { return lists_; }
  const Leaf& LeafOf(size_t field) const { return leaves_[field]; }
  bool HasElement(size_t field) const { return leaves_[field].list != kNoList; }
  size_t HostSlot() const { return hostSlot_; }
  // The field's element path, one name per level; empty for a field without an element.
  std::vector<std::string> PathOf(size_t field) const;
  size_t FieldCount() const { return leaves_.size(); }

 private:
  size_t ChildList(size_t parent, const std::string& name);
  size_t SlotOf(size_t list, const std::string& name) const;

  std::vector<List> lists_;
  std::vector<Leaf> leaves_;
  size_t hostSlot_ = 0;
};

// One tree under construction: leaves go to their places in name order, so lists are built
// sorted from the innermost outwards without comparing names.
class ElementTreeBuilder {
 public:
  // Given wanted (one flag per field), the other fields are left out.
  explicit ElementTreeBuilder(const ElementShape& shape,
                              const std::vector<uint8_t>* wanted = nullptr);
  ~ElementTreeBuilder();
  ElementTreeBuilder(const ElementTreeBuilder&) = delete;
  ElementTreeBuilder& operator=(const ElementTreeBuilder&) = delete;

  bool HasElement(size_t field) const {
    return shape_.HasElement(field) && (wanted_ == nullptr || (*wanted_)[field] != 0);
  }
  // A hidden value goes into the tree with hidden fields only (see FinishPair).
  void Put(size_t field, DataElement&& value, bool hidden = false);
  // Attaches the host branch and leaves the sorted top list in out; hidden values included.
  // Every list is written, even an empty one, unless leaveOutEmpty.
  void Finish(DataElementList& out, bool leaveOutEmpty = false);
  // The trees without and with the hidden values at once: a list with no hidden value below it
  // is built once and shared by both; the lists above a hidden value are written twice.
  void FinishPair(DataElementList& without, DataElementList& with);

 private:
  enum Fill : uint8_t { kEmpty = 0, kCommon = 1, kHiddenOnly = 2, kTwoForms = 3 };
  struct Slots {
    std::vector<DataElement> values;  // what the tree with hidden values holds
    std::vector<DataElement> others;  // of kTwoForms slots: the form without them
    std::vector<uint8_t> filled;
    size_t used = 0;  // slots not empty
  };
  Slots& SlotsOf(size_t list);
  void Place(size_t list, size_t slot, DataElement&& value, Fill fill);
  // The entries of one list, into with and, when given, the form without hidden values into
  // without; true when the two forms differ.
  bool Take(size_t index, DataElementList& with, DataElementList* without);

  const ElementShape& shape_;
  using Kept = std::vector<std::pair<const ElementShape*, std::vector<Slots>>>;
  static Kept& KeptOnThisThread();

  const std::vector<uint8_t>* wanted_;
  std::vector<Slots> lists_;
};

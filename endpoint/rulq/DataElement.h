#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Value {
class Map;
}

class DataElement;
struct DataElementEntry;

// Named entries; once attached to a tree a list is sorted by name with unique names.
class DataElementList {
 public:
  using Entries = std::vector<DataElementEntry>;

  void Reserve(size_t count);
  size_t Size() const;
  bool Empty() const;
  size_t Capacity() const;
  const DataElementEntry& operator[](size_t index) const;
  Entries::const_iterator begin() const;
  Entries::const_iterator end() const;

  void Add(std::string name, DataElement&& value);
  // As Add, for a name kept elsewhere: copied once, straight into the new entry.
  void Append(const std::string& name, DataElement&& value);
  void AddBool(std::string name, bool value);
  void AddDouble(std::string name, double value);
  void AddSigned(std::string name, int64_t value);
  void AddUnsigned(std::string name, uint64_t value);
  void AddString(std::string name, const std::string& text);
  void AddString(std::string name, std::string&& text);
  // Takes the array over; the given vector is left empty.
  void AddArray(std::string name, std::vector<DataElement>& array);
  // Attaches the given list sorted by name; the given list is left empty.
  void AddList(std::string name, DataElementList& list);

  // Takes every entry of the source (left empty) into the destination, sorted by name (byte
  // order), keeping one entry of every name.
  static void SortByName(DataElementList& destination, DataElementList& source);

  void Clear();

 private:
  Entries entries_;
};

// One value of the element tree the rules engine reads: a type code and its payload.
class DataElement {
 public:
  enum Type : uint32_t {
    Null = 0,
    Bool = 1,
    Double = 2,
    Signed = 3,
    Unsigned = 4,
    String = 5,
    List = 6,
    Array = 7,
  };

  DataElement() = default;
  // An element of the given code with an empty payload (an empty text, list or array).
  explicit DataElement(uint32_t type);
  DataElement(const DataElement& other);
  DataElement(DataElement&& other) noexcept : type_(other.type_), word_(other.word_) {
    if (other.form_ != kNone) TakePayload(other);
    other.type_ = Null;
    other.word_.uint = 0;
  }
  DataElement& operator=(const DataElement& other);
  DataElement& operator=(DataElement&& other) noexcept {
    if (this == &other) return *this;
    if (form_ != kNone) DropPayload();
    type_ = other.type_;
    word_ = other.word_;
    if (other.form_ != kNone) TakePayload(other);
    other.type_ = Null;
    other.word_.uint = 0;
    return *this;
  }
  ~DataElement() {
    if (form_ != kNone) DropPayload();
  }

  static DataElement FromBool(bool value);
  static DataElement FromDouble(double value);
  static DataElement FromSigned(int64_t value);
  static DataElement FromUnsigned(uint64_t value);
  static DataElement FromString(std::string text);
  // Takes the entries over through SortByName; the given list is left empty.
  static DataElement FromList(DataElementList&& list);
  // For a list whose names the caller wrote in strictly increasing byte order: taken as it is.
  static DataElement FromSortedList(DataElementList&& list);
  static DataElement FromArray(std::vector<DataElement>&& array);
  // A list that many trees hold at once, sorted by name and never changed.
  static DataElement FromSharedList(std::shared_ptr<const DataElementList> list);
  // Moves an owned list behind a shared pointer, so that copies of the element share it; other
  // elements are left as they are.
  void ShareList();
  // The list behind a list element many trees hold at once, or nullptr for any other element.
  const std::shared_ptr<const DataElementList>* SharedList() const {
    return form_ == kShared ? &payload_.shared : nullptr;
  }

  uint32_t GetType() const { return type_; }
  bool GetBool() const { return word_.flag; }
  double GetDouble() const { return word_.real; }
  int64_t GetSigned() const { return word_.sint; }
  uint64_t GetUnsigned() const { return word_.uint; }
  const std::string& GetString() const;
  // Empty for an element of another type.
  const DataElementList& GetList() const;
  const std::vector<DataElement>& GetArray() const;

  // Set mode stores the value under the key, append mode appends it to the array there.
  void WriteToMap(std::string_view key, Value::Map& target, bool append) const;

  // Binary search by name in byte order; false (after a trace) for an element that is not a list.
  static bool FindChild(const DataElement& list, std::string_view name, const DataElement*& child);
  // As FindChild, but looks at the given position first (trees of one kind of event mostly
  // share their shape); on success the position is where the name stands.
  static bool FindChildNear(const DataElement& list, std::string_view name, size_t& position,
                            const DataElement*& child);
  // False for a position past the end, and (after a trace) for an element that is not an array.
  static bool GetListItem(const DataElement& array, size_t index, const DataElement*& item);
  // Adds the heap bytes the element owns (not its own fixed part) to total.
  static void ByteSize(const DataElement& element, uint64_t& total);

  static void DestroyElementList(DataElementList& list);
  static void DestroyArray(std::vector<DataElement>& array);

 private:
  // Which payload the union holds; trees move elements a lot, and a switch on this byte is far
  // cheaper than a generic visit.
  enum Form : uint8_t { kNone = 0, kText, kOwnedList, kShared, kArray };
  union Payload {
    Payload() {}
    ~Payload() {}
    std::string text;
    DataElementList list;
    std::shared_ptr<const DataElementList> shared;
    std::vector<DataElement> array;
  };
  // Moves the payload of other (which holds one) into this element, which holds none; other is
  // left without one.
  void TakePayload(DataElement& other) noexcept;
  void DropPayload() noexcept;
  template <class T>
  T& Emplace(Form form, T&& value);

  uint32_t type_ = Null;
  Form form_ = kNone;
  union Word {
    bool flag;
    double real;
    int64_t sint;
    uint64_t uint;
  } word_{.uint = 0};
  Payload payload_;
};

using DataElementArray = std::vector<DataElement>;

// One text element per text, in order; the texts are moved in.
DataElementArray TextsToArray(std::vector<std::string>&& texts);

struct DataElementEntry {
  DataElementEntry() = default;
  DataElementEntry(std::string entryName, DataElement&& entryValue)
      : name(std::move(entryName)), value(std::move(entryValue)) {}

  std::string name;
  DataElement value;
};

inline void DataElementList::Reserve(size_t count) { entries_.reserve(count); }
inline size_t DataElementList::Size() const { return entries_.size(); }
inline bool DataElementList::Empty() const { return entries_.empty(); }
inline size_t DataElementList::Capacity() const { return entries_.capacity(); }
inline const DataElementEntry& DataElementList::operator[](size_t index) const {
  return entries_[index];
}
inline DataElementList::Entries::const_iterator DataElementList::begin() const {
  return entries_.begin();
}
inline DataElementList::Entries::const_iterator DataElementList::end() const {
  return entries_.end();
}

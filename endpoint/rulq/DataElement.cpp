#include "DataElement.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "Log.h"
#include "Value.h"

namespace {

const std::string kEmptyText;
const DataElementList kEmptyList;
const std::vector<DataElement> kEmptyArray;

}  // namespace

DataElement::DataElement(uint32_t type) : type_(type) {
  if (type_ == String) payload_.emplace<std::string>();
  if (type_ == List) payload_.emplace<DataElementList>();
  if (type_ == Array) payload_.emplace<std::vector<DataElement>>();
}

DataElement::DataElement(const DataElement& other) = default;

// A moved-from payload is already empty; destroying it now would only cost a second visit.
DataElement::DataElement(DataElement&& other) noexcept
    : type_(other.type_), word_(other.word_), payload_(std::move(other.payload_)) {
  other.type_ = Null;
  other.word_.uint = 0;
}

DataElement& DataElement::operator=(const DataElement& other) {
  if (this == &other) return *this;
  DataElement copy(other);
  *this = std::move(copy);
  return *this;
}

DataElement& DataElement::operator=(DataElement&& other) noexcept {
  if (this == &other) return *this;
  type_ = other.type_;
  word_ = other.word_;
  payload_ = std::move(other.payload_);
  other.type_ = Null;
  other.word_.uint = 0;
  return *this;
}

DataElement::~DataElement() = default;

DataElement DataElement::FromBool(bool value) {
  DataElement element(Bool);
  element.word_.flag = value;
  return element;
}

DataElement DataElement::FromDouble(double value) {
  DataElement element(Double);
  element.word_.real = value;
  return element;
}

DataElement DataElement::FromSigned(int64_t value) {
  DataElement element(Signed);
  element.word_.sint = value;
  return element;
}

DataElement DataElement::FromUnsigned(uint64_t value) {
  DataElement element(Unsigned);
  element.word_.uint = value;
  return element;
}

DataElement DataElement::FromString(std::string text) {
  DataElement element;
  element.type_ = String;
  element.payload_.emplace<std::string>(std::move(text));
  return element;
}

DataElement DataElement::FromList(DataElementList&& list) {
  DataElement element;
  element.type_ = List;
  element.payload_.emplace<DataElementList>();
  DataElementList::SortByName(std::get<DataElementList>(element.payload_), list);
  return element;
}

DataElement DataElement::FromSortedList(DataElementList&& list) {
  DataElement element;
  element.type_ = List;
  element.payload_.emplace<DataElementList>(std::move(list));
  list.Clear();
  return element;
}

DataElement DataElement::FromSharedList(std::shared_ptr<const DataElementList> list) {
  DataElement element;
  element.type_ = List;
  element.payload_.emplace<std::shared_ptr<const DataElementList>>(std::move(list));
  return element;
}

void DataElement::ShareList() {
  if (DataElementList* list = std::get_if<DataElementList>(&payload_)) {
    auto shared = std::make_shared<const DataElementList>(std::move(*list));
    payload_.emplace<std::shared_ptr<const DataElementList>>(std::move(shared));
  }
}

DataElement DataElement::FromArray(std::vector<DataElement>&& array) {
  DataElement element;
  element.type_ = Array;
  element.payload_.emplace<std::vector<DataElement>>(std::move(array));
  array.clear();
  return element;
}

const std::string& DataElement::GetString() const {
  const std::string* text = std::get_if<std::string>(&payload_);
  return text != nullptr ? *text : kEmptyText;
}

const DataElementList& DataElement::GetList() const {
  if (const DataElementList* list = std::get_if<DataElementList>(&payload_)) return *list;
  const auto* shared = std::get_if<std::shared_ptr<const DataElementList>>(&payload_);
  return shared != nullptr && *shared ? **shared : kEmptyList;
}

const std::vector<DataElement>& DataElement::GetArray() const {
  const std::vector<DataElement>* array = std::get_if<std::vector<DataElement>>(&payload_);
  return array != nullptr ? *array : kEmptyArray;
}

DataElementArray TextsToArray(std::vector<std::string>&& texts) {
  DataElementArray array;
  array.reserve(texts.size());
  for (std::string& text : texts) array.push_back(DataElement::FromString(std::move(text)));
  return array;
}

namespace {

// Byte order of two names, eight bytes a step: names are short, and a library call per probe
// costs more than the whole comparison.
inline int CompareName(std::string_view own, std::string_view key) {
  const size_t common = own.size() < key.size() ? own.size() : key.size();
  size_t i = 0;
  for (; i + 8 <= common; i += 8) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, own.data() + i, 8);
    std::memcpy(&b, key.data() + i, 8);
    if (a != b) {
      if constexpr (std::endian::native == std::endian::little) {
        a = __builtin_bswap64(a);
        b = __builtin_bswap64(b);
      }
      return a < b ? -1 : 1;
    }
  }
  for (; i < common; ++i) {
    const int order = static_cast<int>(static_cast<unsigned char>(own[i])) -
                      static_cast<int>(static_cast<unsigned char>(key[i]));
    if (order != 0) return order;
  }
  return own.size() == key.size() ? 0 : own.size() < key.size() ? -1 : 1;
}

}  // namespace

bool DataElement::FindChild(const DataElement& list, std::string_view name,
                            const DataElement*& child) {
  size_t position = SIZE_MAX;
  return FindChildNear(list, name, position, child);
}

bool DataElement::FindChildNear(const DataElement& list, std::string_view name, size_t& position,
                                const DataElement*& child) {
  if (list.type_ != List) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return false;
  }
  const DataElementList& entries = list.GetList();
  if (position < entries.Size() && CompareName(entries[position].name, name) == 0) {
    child = &entries[position].value;
    return true;
  }
  // A probe that finds the name ends the search.
  size_t low = 0;
  size_t high = entries.Size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const int order = CompareName(entries[middle].name, name);
    if (order == 0) {
      child = &entries[middle].value;
      position = middle;
      return true;
    }
    if (order < 0)
      low = middle + 1;
    else
      high = middle;
  }
  return false;
}

bool DataElement::GetListItem(const DataElement& array, size_t index, const DataElement*& item) {
  if (array.type_ != Array) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return false;
  }
  const auto& items = array.GetArray();
  if (index >= items.size()) return false;
  item = &items[index];
  return true;
}

void DataElement::ByteSize(const DataElement& element, uint64_t& total) {
  switch (element.type_) {
    case Null:
    case Bool:
    case Double:
    case Signed:
    case Unsigned:
      return;
    case String:
      total += element.GetString().capacity();
      return;
    case List: {
      const DataElementList& entries = element.GetList();
      total += entries.Capacity() * sizeof(DataElementEntry);
      for (const DataElementEntry& entry : entries) {
        total += entry.name.capacity();
        ByteSize(entry.value, total);
      }
      return;
    }
    case Array: {
      const auto& items = element.GetArray();
      total += items.capacity() * sizeof(DataElement);
      for (const DataElement& item : items) ByteSize(item, total);
      return;
    }
    default:
      NV_LOG(LogDebug, "Unknown DataElement type");
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
  }
}

void DataElement::DestroyElementList(DataElementList& list) { list.Clear(); }

void DataElement::DestroyArray(std::vector<DataElement>& array) {
  std::vector<DataElement>().swap(array);
}

void DataElement::WriteToMap(std::string_view key, Value::Map& target, bool append) const {
  switch (type_) {
    case Null:
      append ? target.AppendNull(key) : target.SetNull(key);
      return;
    case Bool:
      append ? target.AppendBool(key, word_.flag) : target.SetBool(key, word_.flag);
      return;
    case Double:
      append ? target.AppendDouble(key, word_.real) : target.SetDouble(key, word_.real);
      return;
    case Signed:
      append ? target.AppendS64(key, word_.sint) : target.SetS64(key, word_.sint);
      return;
    case Unsigned:
      append ? target.AppendU64(key, word_.uint) : target.SetU64(key, word_.uint);
      return;
    case String:
      append ? target.AppendString(key, GetString()) : target.SetString(key, GetString());
      return;
    case List: {
      Value::Map nested;
      nested.Reserve(GetList().Size());
      for (const DataElementEntry& entry : GetList())
        entry.value.WriteToMap(entry.name, nested, false);
      if (nested.IsEmpty()) return;
      append ? target.AppendMap(key, nested) : target.MoveMapIn(key, nested);
      return;
    }
    case Array:
      target.AddVector(key);
      for (const DataElement& element : GetArray()) element.WriteToMap(key, target, true);
      return;
    default:
      NV_LOG(LogDebug, "Unknown DataElement type");
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
      return;
  }
}

void DataElementList::Add(std::string name, DataElement&& value) {
  entries_.push_back(DataElementEntry{std::move(name), std::move(value)});
}

void DataElementList::Append(const std::string& name, DataElement&& value) {
  DataElementEntry& entry = entries_.emplace_back();
  entry.name = name;
  entry.value = std::move(value);
}

void DataElementList::AddBool(std::string name, bool value) {
  Add(std::move(name), DataElement::FromBool(value));
}

void DataElementList::AddDouble(std::string name, double value) {
  Add(std::move(name), DataElement::FromDouble(value));
}

void DataElementList::AddSigned(std::string name, int64_t value) {
  Add(std::move(name), DataElement::FromSigned(value));
}

void DataElementList::AddUnsigned(std::string name, uint64_t value) {
  Add(std::move(name), DataElement::FromUnsigned(value));
}

void DataElementList::AddString(std::string name, const std::string& text) {
  Add(std::move(name), DataElement::FromString(text));
}

void DataElementList::AddString(std::string name, std::string&& text) {
  Add(std::move(name), DataElement::FromString(std::move(text)));
  text.clear();
}

void DataElementList::AddArray(std::string name, DataElementArray& array) {
  Add(std::move(name), DataElement::FromArray(std::move(array)));
}

void DataElementList::AddList(std::string name, DataElementList& list) {
  Add(std::move(name), DataElement::FromList(std::move(list)));
}

void DataElementList::SortByName(DataElementList& destination, DataElementList& source) {
  if (&destination != &source) {
    destination.entries_ = std::move(source.entries_);
    source.entries_.clear();
  }
  Entries& entries = destination.entries_;
  if (entries.size() < 2) return;
  // Lists written in name order (the event trees) need no sort.
  const auto unordered = std::adjacent_find(
      entries.begin(), entries.end(),
      [](const DataElementEntry& a, const DataElementEntry& b) { return !(a.name < b.name); });
  if (unordered == entries.end()) return;
  // std::string compares through char_traits<char>, which orders bytes as unsigned values.
  std::sort(entries.begin(), entries.end(),
            [](const DataElementEntry& a, const DataElementEntry& b) { return a.name < b.name; });
  auto kept = std::unique(
      entries.begin(), entries.end(),
      [](const DataElementEntry& a, const DataElementEntry& b) { return a.name == b.name; });
  entries.erase(kept, entries.end());
}

void DataElementList::Clear() { Entries().swap(entries_); }

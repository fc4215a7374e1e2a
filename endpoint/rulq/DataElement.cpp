#include "DataElement.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "Log.h"
#include "Value.h"

namespace {

const std::string kEmptyText;
const DataElementList kEmptyList;
const std::vector<DataElement> kEmptyArray;

}  // namespace

DataElement::DataElement(uint32_t type) : type_(type) {
  if (type_ == String) Emplace(kText, std::string());
  if (type_ == List) Emplace(kOwnedList, DataElementList());
  if (type_ == Array) Emplace(kArray, std::vector<DataElement>());
}

DataElement::DataElement(const DataElement& other) : type_(other.type_), word_(other.word_) {
  switch (other.form_) {
    case kText: Emplace(kText, std::string(other.payload_.text)); break;
    case kOwnedList: Emplace(kOwnedList, DataElementList(other.payload_.list)); break;
    case kShared:
      Emplace(kShared, std::shared_ptr<const DataElementList>(other.payload_.shared));
      break;
    case kArray: Emplace(kArray, std::vector<DataElement>(other.payload_.array)); break;
    default: break;
  }
}

DataElement& DataElement::operator=(const DataElement& other) {
  if (this == &other) return *this;
  DataElement copy(other);
  *this = std::move(copy);
  return *this;
}

template <class T>
T& DataElement::Emplace(Form form, T&& value) {
  static_assert(!std::is_reference_v<T>, "payloads are moved in");
  if (form_ != kNone) DropPayload();
  T* placed = new (static_cast<void*>(&payload_)) T(std::move(value));
  form_ = form;
  return *placed;
}

// The moved-from payload is destroyed at once: it owns nothing any more, so that costs little,
// and the element moved from holds no payload to visit again.
void DataElement::TakePayload(DataElement& other) noexcept {
  switch (other.form_) {
    case kText:
      new (&payload_.text) std::string(std::move(other.payload_.text));
      other.payload_.text.~basic_string();
      break;
    case kOwnedList:
      new (&payload_.list) DataElementList(std::move(other.payload_.list));
      other.payload_.list.~DataElementList();
      break;
    case kShared:
      new (&payload_.shared) std::shared_ptr<const DataElementList>(std::move(other.payload_.shared));
      other.payload_.shared.~shared_ptr();
      break;
    case kArray:
      new (&payload_.array) std::vector<DataElement>(std::move(other.payload_.array));
      other.payload_.array.~vector();
      break;
    default: break;
  }
  form_ = other.form_;
  other.form_ = kNone;
}

void DataElement::DropPayload() noexcept {
  switch (form_) {
    case kText: payload_.text.~basic_string(); break;
    case kOwnedList: payload_.list.~DataElementList(); break;
    case kShared: payload_.shared.~shared_ptr(); break;
    case kArray: payload_.array.~vector(); break;
    default: break;
  }
  form_ = kNone;
}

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
  element.Emplace(kText, std::move(text));
  return element;
}

DataElement DataElement::FromList(DataElementList&& list) {
  DataElement element;
  element.type_ = List;
  DataElementList::SortByName(element.Emplace(kOwnedList, DataElementList()), list);
  return element;
}

DataElement DataElement::FromSortedList(DataElementList&& list) {
  DataElement element;
  element.type_ = List;
  element.Emplace(kOwnedList, std::move(list));
  list.Clear();
  return element;
}

DataElement DataElement::FromSharedList(std::shared_ptr<const DataElementList> list) {
  DataElement element;
  element.type_ = List;
  element.Emplace(kShared, std::move(list));
  return element;
}

void DataElement::ShareList() {
  if (form_ == kOwnedList) {
    auto shared = std::make_shared<const DataElementList>(std::move(payload_.list));
    Emplace(kShared, std::move(shared));
  }
}

DataElement DataElement::FromArray(std::vector<DataElement>&& array) {
  DataElement element;
  element.type_ = Array;
  element.Emplace(kArray, std::move(array));
  array.clear();
  return element;
}

const std::string& DataElement::GetString() const {
  return form_ == kText ? payload_.text : kEmptyText;
}

const DataElementList& DataElement::GetList() const {
  if (form_ == kOwnedList) return payload_.list;
  return form_ == kShared && payload_.shared ? *payload_.shared : kEmptyList;
}

const std::vector<DataElement>& DataElement::GetArray() const {
  return form_ == kArray ? payload_.array : kEmptyArray;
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
      // An empty list writes nothing; its map is not made at all.
      if (GetList().Empty()) return;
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
  entries_.emplace_back(std::move(name), std::move(value));
}

void DataElementList::Append(const std::string& name, DataElement&& value) {
  entries_.emplace_back(name, std::move(value));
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

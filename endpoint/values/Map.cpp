#include <algorithm>
#include <cstring>
#include <limits>

#include "Buffer.h"
#include "Log.h"
#include "NodeArena.h"
#include "StringLib.h"
#include "Unicode.h"
#include "Value.h"
#include "ValueInternal.h"

namespace Value {

// ---------------------------------------------------------------- entry table

void* TakeTableRoom(NodeArena* arena, size_t size) { return arena->TakeNode(size); }
void GiveTableRoomBack(NodeArena* arena) noexcept { arena->GiveBack(); }

void EntryTable::ReserveIn(NodeArena* arena, size_t count) {
  if (count == 0) return;
  TableAllocator<MapEntry> placing;
  placing.Place(arena);
  Storage placed(placing);
  placed.reserve(count);
  entries_ = std::move(placed);
}

void EntryTable::Reserve(size_t count) {
  if (entries_.capacity() == 0) {
    // Beside its values, so that the document's tables go back with them.
    if (NodeArena* arena = DocumentArena::Current()) return ReserveIn(arena, count);
  }
  entries_.reserve(count);
}

namespace {

// The keys' byte-wise order. Keys of one map mostly differ in their first byte, which settles
// the comparison without a call.
inline bool KeyBefore(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<uint8_t>(a[0]) < static_cast<uint8_t>(b[0]);
  return a < b;
}

}  // namespace

EntryTable::Storage::const_iterator EntryTable::LowerBound(std::string_view key) const {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const MapEntry& entry, std::string_view k) { return KeyBefore(entry.key, k); });
}

const Ptr* EntryTable::Find(std::string_view key) const {
  auto it = LowerBound(key);
  return it != entries_.end() && it->key == key ? &it->value : nullptr;
}

Ptr* EntryTable::Find(std::string_view key) {
  return const_cast<Ptr*>(static_cast<const EntryTable*>(this)->Find(key));
}

inline bool EntryTable::Put(std::string_view key, Ptr& value, bool replace) {
  // Documents are mostly built in key order or close to it: try the end first.
  if (entries_.empty() || KeyBefore(entries_.back().key, key)) {
    if (entries_.capacity() == 0) Reserve(8);
    entries_.emplace_back(key, std::move(value));
    return true;
  }
  auto at = entries_.begin() + (LowerBound(key) - entries_.cbegin());
  if (at != entries_.end() && at->key == key) {
    if (!replace) return false;
    at->value = std::move(value);
    return true;
  }
  entries_.emplace(at, key, std::move(value));
  return true;
}

void EntryTable::Set(std::string_view key, Ptr value) { Put(key, value, true); }

bool EntryTable::Add(std::string_view key, Ptr value) { return Put(key, value, false); }

// A tree read from JSON lives in an arena; its values go back to it in one step.
EntryTable::~EntryTable() {
  ArenaFreeBatch batch;
  entries_.clear();
}

void EntryTable::Clear() {
  ArenaFreeBatch batch;
  entries_.clear();
}

std::shared_ptr<EntryTable> EntryTable::Copy() const {
  auto copy = std::make_shared<EntryTable>();
  // A copy is made to be written to: room for a few more entries spares the first growths.
  copy->entries_.reserve(entries_.size() + 4);
  copy->entries_.assign(entries_.begin(), entries_.end());
  return copy;
}

bool EntryTable::Erase(std::string_view key) {
  auto it = LowerBound(key);
  if (it == entries_.end() || it->key != key) return false;
  entries_.erase(it);
  return true;
}

// ---------------------------------------------------------------- handle

namespace {

StatusCode Traced(StatusCode status) {
  NV_TRACE_RETURN(status);
  return status;
}

}  // namespace

Map* AsMap(const Ptr& value) {
  if (!value || value->GetType() != Type::Map) return nullptr;
  Map* map = static_cast<Map*>(value.get());
  if (!map->HasTable()) map->Items();
  return map;
}

Map* WritableMap(Ptr& slot) {
  Map* map = AsMap(slot);
  if (map == nullptr || (!map->IsSealed() && !map->table_->IsSealed())) return map;
  auto own = std::make_shared<Map>();
  own->table_ = map->table_->Copy();
  map = own.get();
  slot = std::move(own);
  return map;
}

Vector* WritableVector(Ptr& slot) {
  if (!slot || slot->GetType() != Type::Vector) return nullptr;
  auto* list = static_cast<Vector*>(slot.get());
  if (!list->IsSealed()) return list;
  auto own = std::make_shared<Vector>();
  own->Elements().reserve(list->Size() + 1);
  own->Elements().assign(list->Elements().begin(), list->Elements().end());
  list = own.get();
  slot = std::move(own);
  return list;
}

Map& Map::operator=(Map&& other) noexcept {
  if (this != &other) table_ = other.IsSealed() ? other.table_ : std::move(other.table_);
  return *this;
}

Map Map::Share() {
  Map handle;
  handle.table_ = TableToShare();
  return handle;
}

const std::shared_ptr<EntryTable>& Map::TableToShare() {
  if (!table_) table_ = MakeValue<EntryTable>();
  return table_;
}

const std::shared_ptr<EntryTable>& Map::Items() {
  if (!table_) {
    table_ = MakeValue<EntryTable>();
  } else if (table_->IsSealed()) {
    table_ = table_->Copy();
  }
  return table_;
}

EntryTable& Map::Table() { return *Items(); }

EntryTable& Map::EmptyOwnTable() {
  if (!table_ || table_->IsSealed()) {
    table_ = MakeValue<EntryTable>();
  } else {
    table_->Clear();
  }
  return *table_;
}

void Map::SealEntries() {
  EntryTable& table = *TableToShare();
  if (table.sealed_) return;
  table.sealed_ = true;
  for (MapEntry& entry : table.entries_) {
    if (entry.value) Seal(*entry.value);
  }
}

const EntryTable& Map::EmptyEntries() {
  static const EntryTable* empty = new EntryTable();
  return *empty;
}

StatusCode Map::Clear() {
  EmptyOwnTable();
  return StatusCode::Success;
}

uint64_t Map::ByteSize() const {
  uint64_t size = 0;
  for (const auto& [key, value] : Entries()) size += key.size() + value->ByteSize();
  return size;
}

StatusCode Map::GetKeys(std::vector<std::string>& out) const {
  out.clear();
  out.reserve(Size());
  for (const auto& [key, value] : Entries()) out.push_back(key);
  return StatusCode::Success;
}

StatusCode Map::Set(std::string_view key, Ptr value) {
  if (value && value->GetType() == Type::Map) AsMap(value);
  Table().Set(key, std::move(value));
  return StatusCode::Success;
}

StatusCode Map::Add(std::string_view key, Ptr value) {
  if (value && value->GetType() == Type::Map) AsMap(value);
  return Table().Add(key, std::move(value)) ? StatusCode::Success : StatusCode::AlreadyExists;
}

StatusCode Map::Remove(std::string_view key) {
  if (!Table().Erase(key)) return Traced(StatusCode::NotFound);
  return StatusCode::Success;
}

// ---------------------------------------------------------------- typed setters

StatusCode Map::SetNull(std::string_view key) { return Set(key, MakeValue<Null>()); }
StatusCode Map::SetBool(std::string_view key, bool value) {
  return Set(key, MakeValue<Bool>(value));
}
StatusCode Map::SetU64(std::string_view key, uint64_t value) {
  return Set(key, MakeValue<U64>(value));
}
StatusCode Map::SetU32(std::string_view key, uint32_t value) { return SetU64(key, value); }
StatusCode Map::SetS64(std::string_view key, int64_t value) {
  return Set(key, MakeValue<S64>(value));
}
StatusCode Map::SetS32(std::string_view key, int32_t value) { return SetS64(key, value); }
StatusCode Map::SetDouble(std::string_view key, double value) {
  return Set(key, MakeValue<Double>(value));
}
StatusCode Map::SetBytes(std::string_view key, const Buffer& bytes) {
  return Set(key, String::FromBytes(bytes));
}
StatusCode Map::SetBytesPtr(std::string_view key, const void* bytes, size_t length) {
  Buffer copy;
  copy.Assign(bytes, length);
  return SetBytes(key, copy);
}

// ---------------------------------------------------------------- strings

namespace {

// What storing a text needs to know about it: whether invalid bytes were repaired (then
// `repaired` holds the text to store) and whether JSON escaping changes it.
struct TextCheck {
  StatusCode status = StatusCode::Success;
  bool replaced = false;
  bool escape = false;
  std::string repaired;
};

TextCheck CheckText(const char* text, size_t length) {
  TextCheck check;
  if (StringLib::IsPlainJsonAscii(text, length)) return check;
  // Valid text, the usual case, is stored as it is: no repaired copy is made.
  if (unicode_utf8_valid_length(reinterpret_cast<const uint8_t*>(text), length) == length) {
    check.escape = StringLib::JsonEscapeAdded(text, length) != 0;
    return check;
  }
  check.status =
      StringLib::SanitizeUtf8ForJson(text, length, check.repaired, check.replaced, check.escape);
  if (check.status != StatusCode::Success) NV_TRACE_RETURN(check.status);
  return check;
}

Buffer RawBytes(const char* text, size_t length) {
  Buffer raw;
  raw.Assign(text, length);
  return raw;
}

}  // namespace

StatusCode Map::SetStringValue(std::string_view key, std::string&& text, bool escape) {
  return Set(key, MakeStringValue(std::move(text), escape));
}

StatusCode Map::SetString(std::string_view key, std::string_view text) {
  TextCheck check = CheckText(text.data(), text.size());
  if (check.status != StatusCode::Success) return check.status;
  if (check.replaced) {
    StatusCode status = SetEncodedRaw(key, std::move(check.repaired),
                                      RawBytes(text.data(), text.size()), "UTF8");
    if (status != StatusCode::Success) NV_TRACE_RETURN(status);
    return status;
  }
  return Set(key, MakeStringValue(text, check.escape));
}

StatusCode Map::SetStringLogged(std::string_view key, std::string_view text) {
  StatusCode status = SetString(key, text);
  if (status != StatusCode::Success) NV_TRACE_RETURN(status);
  return status;
}

StatusCode Map::SetStringMove(std::string_view key, std::string&& text) {
  TextCheck check = CheckText(text.data(), text.size());
  if (check.status != StatusCode::Success) return check.status;
  if (check.replaced) {
    StatusCode status = SetEncodedRaw(key, std::move(check.repaired),
                                      RawBytes(text.data(), text.size()), "UTF8");
    if (status != StatusCode::Success) return Traced(status);
    text.clear();
    return status;
  }
  SetStringValue(key, std::move(text), check.escape);
  text.clear();
  return StatusCode::Success;
}

StatusCode Map::SetStringFromView(std::string_view key, TextView& view) {
  TextCheck check = CheckText(view.data, view.length);
  if (check.status != StatusCode::Success) return check.status;
  if (check.replaced) {
    StatusCode status =
        SetEncodedRaw(key, std::move(check.repaired), RawBytes(view.data, view.length), "UTF8");
    if (status != StatusCode::Success) return Traced(status);
    view.Reset();
    return status;
  }
  return Set(key, String::CreateFromView(view, check.escape));
}

namespace {

// Appends a checked text to the list under the key: a repaired one with its raw bytes beside,
// any other as the String that make gives for its escape flag.
template <typename Make>
StatusCode AppendCheckedText(Map& map, std::string_view key, const char* text, size_t length,
                             Make make) {
  TextCheck check = CheckText(text, length);
  if (check.status != StatusCode::Success) return check.status;
  if (check.replaced) {
    StatusCode status = map.AppendEncodedRaw(key, std::move(check.repaired), RawBytes(text, length));
    if (status != StatusCode::Success) return Traced(status);
    return status;
  }
  Vector* list = nullptr;
  StatusCode status = map.GetOrAddVector(key, list);
  if (status != StatusCode::Success) return Traced(status);
  list->Push(make(check.escape));
  return StatusCode::Success;
}

}  // namespace

StatusCode Map::AppendStringFromView(std::string_view key, TextView& view) {
  StatusCode status = AppendCheckedText(*this, key, view.data, view.length, [&view](bool escape) {
    return String::CreateFromView(view, escape);
  });
  if (status == StatusCode::Success) view.Reset();
  return status;
}

StatusCode Map::AppendString(std::string_view key, std::string_view text) {
  return AppendCheckedText(*this, key, text.data(), text.size(),
                           [text](bool escape) { return MakeStringValue(text, escape); });
}

StatusCode Map::AppendStringMove(std::string_view key, std::string&& text) {
  StatusCode status = AppendCheckedText(*this, key, text.data(), text.size(), [&text](bool escape) {
    return MakeStringValue(std::move(text), escape);
  });
  if (status == StatusCode::Success) text.clear();
  return status;
}

// ---------------------------------------------------------------- typed getters

namespace {

template <typename Narrow, typename Wide>
StatusCode Narrowed(StatusCode status, const Wide& wide, Narrow& out) {
  if (status != StatusCode::Success) return status;
  if (wide < static_cast<Wide>(std::numeric_limits<Narrow>::min()) ||
      wide > static_cast<Wide>(std::numeric_limits<Narrow>::max()))
    return Traced(StatusCode::InvalidType);
  out = static_cast<Narrow>(wide);
  return StatusCode::Success;
}

}  // namespace

namespace {

// The value under the key read through one of its getter slots; -7 for an absent key.
template <typename T>
StatusCode ReadSlot(const Map& map, std::string_view key, StatusCode (Base::*slot)(T&) const,
                    T& out) {
  const Ptr* value = map.Find(key);
  if (value == nullptr) return StatusCode::NotFound;
  return ((**value).*slot)(out);
}

}  // namespace

StatusCode Map::GetNull(std::string_view key) const {
  const Ptr* value = Find(key);
  if (value == nullptr) return StatusCode::NotFound;
  return (*value)->GetNull();
}

StatusCode Map::GetBool(std::string_view key, bool& out) const {
  return ReadSlot(*this, key, &Base::GetBool, out);
}

StatusCode Map::GetU64(std::string_view key, uint64_t& out) const {
  return ReadSlot(*this, key, &Base::GetU64, out);
}

StatusCode Map::GetU32(std::string_view key, uint32_t& out) const {
  uint64_t wide = 0;
  return Narrowed(GetU64(key, wide), wide, out);
}

StatusCode Map::GetU8(std::string_view key, uint8_t& out) const {
  uint64_t wide = 0;
  return Narrowed(GetU64(key, wide), wide, out);
}

StatusCode Map::GetS64(std::string_view key, int64_t& out) const {
  StatusCode status = ReadSlot(*this, key, &Base::GetS64, out);
  if (status == StatusCode::NotFound) NV_TRACE_RETURN(status);
  return status;
}

StatusCode Map::GetS32(std::string_view key, int32_t& out) const {
  int64_t wide = 0;
  return Narrowed(GetS64(key, wide), wide, out);
}

StatusCode Map::GetS16(std::string_view key, int16_t& out) const {
  int64_t wide = 0;
  return Narrowed(GetS64(key, wide), wide, out);
}

StatusCode Map::GetDouble(std::string_view key, double& out) const {
  return ReadSlot(*this, key, &Base::GetDouble, out);
}

StatusCode Map::GetString(std::string_view key, std::string& out) const {
  return ReadSlot(*this, key, &Base::GetString, out);
}

StatusCode Map::GetPath(std::string_view key, std::filesystem::path& out) const {
  std::string text;
  StatusCode status = GetString(key, text);
  if (status != StatusCode::Success) return status;
  out = std::filesystem::path(std::move(text));
  return StatusCode::Success;
}

StatusCode Map::GetBytes(std::string_view key, Buffer& out) const {
  return ReadSlot(*this, key, &Base::GetBytes, out);
}

StatusCode Map::GetBytesString(std::string_view key, std::string& out) const {
  Buffer bytes;
  StatusCode status = GetBytes(key, bytes);
  if (status != StatusCode::Success) return status;
  out.assign(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize());
  return StatusCode::Success;
}

// ---------------------------------------------------------------- lists

StatusCode Map::GetVector(std::string_view key, Vector*& out) const {
  const Ptr* value = Find(key);
  if (value == nullptr) return StatusCode::NotFound;
  if ((*value)->GetType() != Type::Vector) return Traced(StatusCode::InvalidType);
  out = static_cast<Vector*>(value->get());
  return StatusCode::Success;
}

StatusCode Map::GetOrAddVector(std::string_view key, Vector*& out) {
  Ptr* value = Table().Find(key);
  if (value == nullptr) {
    auto list = MakeValue<Vector>();
    out = list.get();
    Table().Set(key, std::move(list));
    return StatusCode::Success;
  }
  Vector* list = WritableVector(*value);
  if (list == nullptr) return Traced(StatusCode::InvalidType);
  out = list;
  return StatusCode::Success;
}

StatusCode Map::AddVector(std::string_view key) {
  const Ptr* value = Find(key);
  if (value == nullptr || (*value)->GetType() != Type::Vector)
    Table().Set(key, MakeValue<Vector>());
  return StatusCode::Success;
}

StatusCode Map::GetVectorSize(std::string_view key, size_t& out) const {
  Vector* list = nullptr;
  StatusCode status = GetVector(key, list);
  if (status != StatusCode::Success) return status;
  out = list->Size();
  return StatusCode::Success;
}

namespace {

template <typename T, typename Arg>
StatusCode AppendValue(Map& map, std::string_view key, Arg value) {
  Vector* list = nullptr;
  StatusCode status = map.GetOrAddVector(key, list);
  if (status != StatusCode::Success) return Traced(status);
  list->Push(MakeValue<T>(value));
  return StatusCode::Success;
}

}  // namespace

StatusCode Map::AppendNull(std::string_view key) {
  Vector* list = nullptr;
  StatusCode status = GetOrAddVector(key, list);
  if (status != StatusCode::Success) return Traced(status);
  list->Push(MakeValue<Null>());
  return StatusCode::Success;
}
StatusCode Map::AppendBool(std::string_view key, bool value) {
  return AppendValue<Bool>(*this, key, value);
}
StatusCode Map::AppendU64(std::string_view key, uint64_t value) {
  return AppendValue<U64>(*this, key, value);
}
StatusCode Map::AppendS64(std::string_view key, int64_t value) {
  return AppendValue<S64>(*this, key, value);
}
StatusCode Map::AppendDouble(std::string_view key, double value) {
  return AppendValue<Double>(*this, key, value);
}

namespace {

// The element at the index of the list under the key; failures after the list lookup traced.
StatusCode ElementAt(const Map& map, std::string_view key, size_t index, const Base*& out) {
  Vector* list = nullptr;
  StatusCode status = map.GetVector(key, list);
  if (status != StatusCode::Success) return status;
  if (index >= list->Size()) return Traced(StatusCode::OutOfRange);
  out = list->Elements()[index].get();
  return StatusCode::Success;
}

template <typename Read>
StatusCode ReadElement(const Map& map, std::string_view key, size_t index, Read read) {
  const Base* element = nullptr;
  StatusCode status = ElementAt(map, key, index, element);
  if (status != StatusCode::Success) return status;
  status = read(*element);
  if (status != StatusCode::Success) NV_TRACE_RETURN(status);
  return status;
}

}  // namespace

StatusCode Map::GetArrayString(std::string_view key, size_t index, std::string& out) const {
  return ReadElement(*this, key, index, [&](const Base& e) { return e.GetString(out); });
}
StatusCode Map::GetArrayU64(std::string_view key, size_t index, uint64_t& out) const {
  return ReadElement(*this, key, index, [&](const Base& e) { return e.GetU64(out); });
}
StatusCode Map::GetArrayS64(std::string_view key, size_t index, int64_t& out) const {
  return ReadElement(*this, key, index, [&](const Base& e) { return e.GetS64(out); });
}
StatusCode Map::GetArrayBool(std::string_view key, size_t index, bool& out) const {
  return ReadElement(*this, key, index, [&](const Base& e) { return e.GetBool(out); });
}
StatusCode Map::GetArrayDouble(std::string_view key, size_t index, double& out) const {
  return ReadElement(*this, key, index, [&](const Base& e) { return e.GetDouble(out); });
}
StatusCode Map::GetArrayU32(std::string_view key, size_t index, uint32_t& out) const {
  uint64_t wide = 0;
  return Narrowed(GetArrayU64(key, index, wide), wide, out);
}
StatusCode Map::GetArrayS16(std::string_view key, size_t index, int16_t& out) const {
  int64_t wide = 0;
  return Narrowed(GetArrayS64(key, index, wide), wide, out);
}
StatusCode Map::GetArrayU8(std::string_view key, size_t index, uint8_t& out) const {
  uint64_t wide = 0;
  return Narrowed(GetArrayU64(key, index, wide), wide, out);
}
StatusCode Map::GetArrayBytes(std::string_view key, size_t index, std::string& out) const {
  Buffer bytes;
  StatusCode status =
      ReadElement(*this, key, index, [&](const Base& e) { return e.GetBytes(bytes); });
  if (status != StatusCode::Success) return status;
  const char* data = reinterpret_cast<const char*>(bytes.GetData());
  out.assign(data, strnlen(data, bytes.GetSize()));
  return StatusCode::Success;
}

// ---------------------------------------------------------------- sub-documents

StatusCode Map::GetMap(std::string_view key, Map& out) const {
  const Ptr* value = Find(key);
  if (value == nullptr) return StatusCode::NotFound;
  Map* inner = AsMap(*value);
  if (inner == nullptr) return StatusCode::InvalidType;
  out.table_ = inner->table_;
  return StatusCode::Success;
}

StatusCode Map::GetOrAddMap(std::string_view key, Map& out) {
  Ptr* value = Table().Find(key);
  if (value == nullptr) {
    auto inner = MakeValue<Map>();
    inner->table_ = out.Items();
    Table().Set(key, std::move(inner));
    return StatusCode::Success;
  }
  Map* inner = WritableMap(*value);
  if (inner == nullptr) return Traced(StatusCode::InvalidType);
  out.table_ = inner->table_;
  return StatusCode::Success;
}

StatusCode Map::GetMapToWrite(std::string_view key, Map& out) {
  Ptr* value = Table().Find(key);
  if (value == nullptr) return StatusCode::NotFound;
  Map* inner = WritableMap(*value);
  if (inner == nullptr) return StatusCode::InvalidType;
  out.table_ = inner->table_;
  return StatusCode::Success;
}

StatusCode Map::GetMapFromArrayToWrite(std::string_view key, size_t index, Map& out) {
  Ptr* value = Table().Find(key);
  if (value == nullptr) return StatusCode::NotFound;
  Vector* list = WritableVector(*value);
  if (list == nullptr) return Traced(StatusCode::InvalidType);
  if (index >= list->Size()) return Traced(StatusCode::OutOfRange);
  Map* inner = WritableMap(list->Elements()[index]);
  if (inner == nullptr) return Traced(StatusCode::InvalidType);
  out.table_ = inner->table_;
  return StatusCode::Success;
}

StatusCode Map::SetMap(std::string_view key, Map& map) {
  auto inner = MakeValue<Map>();
  inner->table_ = map.TableToShare();
  if (!map.IsSealed()) map.table_.reset();
  Table().Set(key, std::move(inner));
  return StatusCode::Success;
}

StatusCode Map::MoveMapIn(std::string_view key, Map& map) { return SetMap(key, map); }

StatusCode Map::SetSharedMap(std::string_view key, Map& map) {
  auto inner = MakeValue<Map>();
  inner->table_ = map.TableToShare();
  Table().Set(key, std::move(inner));
  return StatusCode::Success;
}

StatusCode Map::AppendMap(std::string_view key, Map& map) {
  Vector* list = nullptr;
  StatusCode status = GetOrAddVector(key, list);
  if (status != StatusCode::Success) return Traced(status);
  return list->PushMap(map);
}

StatusCode Map::AppendSharedMap(std::string_view key, Map& map) {
  Vector* list = nullptr;
  StatusCode status = GetOrAddVector(key, list);
  if (status != StatusCode::Success) return Traced(status);
  auto element = MakeValue<Map>();
  element->table_ = map.TableToShare();
  list->Push(std::move(element));
  return StatusCode::Success;
}

StatusCode Map::GetMapFromArray(std::string_view key, size_t index, Map& out) const {
  Vector* list = nullptr;
  StatusCode status = GetVector(key, list);
  if (status != StatusCode::Success) return status;
  if (index >= list->Size()) return Traced(StatusCode::OutOfRange);
  Map* inner = AsMap(list->Elements()[index]);
  if (inner == nullptr) return Traced(StatusCode::InvalidType);
  out.table_ = inner->table_;
  return StatusCode::Success;
}

StatusCode Vector::PushMap(Map& map) {
  auto element = MakeValue<Map>(std::move(map));
  AsMap(element);
  Push(std::move(element));
  return StatusCode::Success;
}

void Seal(Base& value) {
  if (value.sealed_) return;
  value.sealed_ = true;
  if (value.type_ == Type::Map) {
    static_cast<Map&>(value).SealEntries();
  } else if (value.type_ == Type::Vector) {
    for (const Ptr& element : static_cast<Vector&>(value).Elements()) {
      if (element) Seal(*element);
    }
  }
}

}  // namespace Value

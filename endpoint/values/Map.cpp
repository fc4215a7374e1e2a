#include <cstring>
#include <limits>

#include "Buffer.h"
#include "Log.h"
#include "StringLib.h"
#include "Unicode.h"
#include "Value.h"
#include "ValueInternal.h"

namespace Value {

// ---------------------------------------------------------------- entry table

const Ptr* EntryTable::Find(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

Ptr* EntryTable::Find(std::string_view key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void EntryTable::Set(std::string_view key, Ptr value) {
  auto it = entries_.lower_bound(key);
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  entries_.emplace_hint(it, std::string(key), std::move(value));
}

bool EntryTable::Erase(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// ---------------------------------------------------------------- handle

namespace {

const EntryTable& EmptyTable() {
  static const EntryTable* empty = new EntryTable();
  return *empty;
}

StatusCode Traced(StatusCode status) {
  NV_TRACE_RETURN(status);
  return status;
}

}  // namespace

Map* AsMap(const Ptr& value) {
  if (!value || value->GetType() != Type::Map) return nullptr;
  Map* map = static_cast<Map*>(value.get());
  map->Items();
  return map;
}

Map& Map::operator=(Map&& other) noexcept {
  if (this != &other) table_ = std::move(other.table_);
  return *this;
}

Map Map::Share() {
  Map handle;
  handle.table_ = Items();
  return handle;
}

const std::shared_ptr<EntryTable>& Map::Items() {
  if (!table_) table_ = std::make_shared<EntryTable>();
  return table_;
}

EntryTable& Map::Table() { return *Items(); }

const EntryTable& Map::Entries() const { return table_ ? *table_ : EmptyTable(); }

StatusCode Map::Clear() {
  Table().Clear();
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

StatusCode Map::Set(const std::string& key, Ptr value) {
  if (value && value->GetType() == Type::Map) static_cast<Map*>(value.get())->Items();
  Table().Set(key, std::move(value));
  return StatusCode::Success;
}

StatusCode Map::Remove(const std::string& key) {
  if (!Table().Erase(key)) return Traced(StatusCode::NotFound);
  return StatusCode::Success;
}

// ---------------------------------------------------------------- typed setters

StatusCode Map::SetNull(const std::string& key) { return Set(key, std::make_shared<Null>()); }
StatusCode Map::SetBool(const std::string& key, bool value) {
  return Set(key, std::make_shared<Bool>(value));
}
StatusCode Map::SetU64(const std::string& key, uint64_t value) {
  return Set(key, std::make_shared<U64>(value));
}
StatusCode Map::SetU32(const std::string& key, uint32_t value) { return SetU64(key, value); }
StatusCode Map::SetS64(const std::string& key, int64_t value) {
  return Set(key, std::make_shared<S64>(value));
}
StatusCode Map::SetS32(const std::string& key, int32_t value) { return SetS64(key, value); }
StatusCode Map::SetDouble(const std::string& key, double value) {
  return Set(key, std::make_shared<Double>(value));
}
StatusCode Map::SetBytes(const std::string& key, const Buffer& bytes) {
  return Set(key, String::FromBytes(bytes));
}
StatusCode Map::SetBytesPtr(const std::string& key, const void* bytes, size_t length) {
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

StatusCode Map::SetStringValue(const std::string& key, std::string&& text, bool escape) {
  return Set(key, std::make_shared<String>(std::move(text), escape));
}

StatusCode Map::SetString(const std::string& key, const std::string& text) {
  TextCheck check = CheckText(text.data(), text.size());
  if (check.status != StatusCode::Success) return check.status;
  if (check.replaced) {
    StatusCode status = SetEncodedRaw(key, std::move(check.repaired),
                                      RawBytes(text.data(), text.size()), "UTF8");
    if (status != StatusCode::Success) NV_TRACE_RETURN(status);
    return status;
  }
  return SetStringValue(key, std::move(check.repaired), check.escape);
}

StatusCode Map::SetStringLogged(const std::string& key, const std::string& text) {
  StatusCode status = SetString(key, text);
  if (status != StatusCode::Success) NV_TRACE_RETURN(status);
  return status;
}

StatusCode Map::SetStringMove(const std::string& key, std::string&& text) {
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

StatusCode Map::SetStringFromView(const std::string& key, TextView& view) {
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

StatusCode Map::AppendStringFromView(const std::string& key, TextView& view) {
  TextCheck check = CheckText(view.data, view.length);
  if (check.status != StatusCode::Success) return check.status;
  if (check.replaced) {
    StatusCode status =
        AppendEncodedRaw(key, std::move(check.repaired), RawBytes(view.data, view.length));
    if (status != StatusCode::Success) return Traced(status);
    view.Reset();
    return status;
  }
  Vector* list = nullptr;
  StatusCode status = GetOrAddVector(key, list);
  if (status != StatusCode::Success) return Traced(status);
  list->Push(String::CreateFromView(view, check.escape));
  return StatusCode::Success;
}

StatusCode Map::AppendString(const std::string& key, const std::string& text) {
  std::string copy = text;
  return AppendStringMove(key, std::move(copy));
}

StatusCode Map::AppendStringMove(const std::string& key, std::string&& text) {
  TextCheck check = CheckText(text.data(), text.size());
  if (check.status != StatusCode::Success) return check.status;
  if (check.replaced) {
    StatusCode status =
        AppendEncodedRaw(key, std::move(check.repaired), RawBytes(text.data(), text.size()));
    if (status != StatusCode::Success) return Traced(status);
    text.clear();
    return status;
  }
  Vector* list = nullptr;
  StatusCode status = GetOrAddVector(key, list);
  if (status != StatusCode::Success) return Traced(status);
  list->PushString(std::move(text), check.escape);
  text.clear();
  return StatusCode::Success;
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

StatusCode Map::GetNull(const std::string& key) const {
  const Ptr* value = Find(key);
  if (value == nullptr) return StatusCode::NotFound;
  return (*value)->GetNull();
}

StatusCode Map::GetBool(const std::string& key, bool& out) const {
  const Ptr* value = Find(key);
  if (value == nullptr) return StatusCode::NotFound;
  return (*value)->GetBool(out);
}

StatusCode Map::GetU64(const std::string& key, uint64_t& out) const {
  const Ptr* value = Find(key);
  if (value == nullptr) return StatusCode::NotFound;
  return (*value)->GetU64(out);
}

StatusCode Map::GetU32(const std::string& key, uint32_t& out) const {
  uint64_t wide = 0;
  return Narrowed(GetU64(key, wide), wide, out);
}

StatusCode Map::GetU8(const std::string& key, uint8_t& out) const {
  uint64_t wide = 0;
  return Narrowed(GetU64(key, wide), wide, out);
}

StatusCode Map::GetS64(const std::string& key, int64_t& out) const {
  const Ptr* value = Find(key);
  if (value == nullptr) return Traced(StatusCode::NotFound);
  return (*value)->GetS64(out);
}

StatusCode Map::GetS32(const std::string& key, int32_t& out) const {
  int64_t wide = 0;
  return Narrowed(GetS64(key, wide), wide, out);
}

StatusCode Map::GetS16(const std::string& key, int16_t& out) const {
  int64_t wide = 0;
  return Narrowed(GetS64(key, wide), wide, out);
}

StatusCode Map::GetDouble(const std::string& key, double& out) const {
  const Ptr* value = Find(key);
  if (value == nullptr) return StatusCode::NotFound;
  return (*value)->GetDouble(out);
}

StatusCode Map::GetString(const std::string& key, std::string& out) const {
  const Ptr* value = Find(key);
  if (value == nullptr) return StatusCode::NotFound;
  return (*value)->GetString(out);
}

StatusCode Map::GetPath(const std::string& key, std::filesystem::path& out) const {
  std::string text;
  StatusCode status = GetString(key, text);
  if (status != StatusCode::Success) return status;
  out = std::filesystem::path(std::move(text));
  return StatusCode::Success;
}

StatusCode Map::GetBytes(const std::string& key, Buffer& out) const {
  const Ptr* value = Find(key);
  if (value == nullptr) return StatusCode::NotFound;
  return (*value)->GetBytes(out);
}

StatusCode Map::GetBytesString(const std::string& key, std::string& out) const {
  Buffer bytes;
  StatusCode status = GetBytes(key, bytes);
  if (status != StatusCode::Success) return status;
  out.assign(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize());
  return StatusCode::Success;
}

// ---------------------------------------------------------------- lists

StatusCode Map::GetVector(const std::string& key, Vector*& out) const {
  const Ptr* value = Find(key);
  if (value == nullptr) return StatusCode::NotFound;
  if ((*value)->GetType() != Type::Vector) return Traced(StatusCode::InvalidType);
  out = static_cast<Vector*>(value->get());
  return StatusCode::Success;
}

StatusCode Map::GetOrAddVector(const std::string& key, Vector*& out) {
  Ptr* value = Table().Find(key);
  if (value == nullptr) {
    auto list = std::make_shared<Vector>();
    out = list.get();
    Table().Set(key, std::move(list));
    return StatusCode::Success;
  }
  if ((*value)->GetType() != Type::Vector) return Traced(StatusCode::InvalidType);
  out = static_cast<Vector*>(value->get());
  return StatusCode::Success;
}

StatusCode Map::AddVector(const std::string& key) {
  const Ptr* value = Find(key);
  if (value == nullptr || (*value)->GetType() != Type::Vector)
    Table().Set(key, std::make_shared<Vector>());
  return StatusCode::Success;
}

StatusCode Map::GetVectorSize(const std::string& key, size_t& out) const {
  Vector* list = nullptr;
  StatusCode status = GetVector(key, list);
  if (status != StatusCode::Success) return status;
  out = list->Size();
  return StatusCode::Success;
}

namespace {

template <typename T, typename Arg>
StatusCode AppendValue(Map& map, const std::string& key, Arg value) {
  Vector* list = nullptr;
  StatusCode status = map.GetOrAddVector(key, list);
  if (status != StatusCode::Success) return Traced(status);
  list->Push(std::make_shared<T>(value));
  return StatusCode::Success;
}

}  // namespace

StatusCode Map::AppendNull(const std::string& key) {
  Vector* list = nullptr;
  StatusCode status = GetOrAddVector(key, list);
  if (status != StatusCode::Success) return Traced(status);
  list->Push(std::make_shared<Null>());
  return StatusCode::Success;
}
StatusCode Map::AppendBool(const std::string& key, bool value) {
  return AppendValue<Bool>(*this, key, value);
}
StatusCode Map::AppendU64(const std::string& key, uint64_t value) {
  return AppendValue<U64>(*this, key, value);
}
StatusCode Map::AppendS64(const std::string& key, int64_t value) {
  return AppendValue<S64>(*this, key, value);
}
StatusCode Map::AppendDouble(const std::string& key, double value) {
  return AppendValue<Double>(*this, key, value);
}

namespace {

// The element at the index of the list under the key; failures after the list lookup traced.
StatusCode ElementAt(const Map& map, const std::string& key, size_t index, const Base*& out) {
  Vector* list = nullptr;
  StatusCode status = map.GetVector(key, list);
  if (status != StatusCode::Success) return status;
  if (index >= list->Size()) return Traced(StatusCode::OutOfRange);
  out = list->Elements()[index].get();
  return StatusCode::Success;
}

template <typename Read>
StatusCode ReadElement(const Map& map, const std::string& key, size_t index, Read read) {
  const Base* element = nullptr;
  StatusCode status = ElementAt(map, key, index, element);
  if (status != StatusCode::Success) return status;
  status = read(*element);
  if (status != StatusCode::Success) NV_TRACE_RETURN(status);
  return status;
}

}  // namespace

StatusCode Map::GetArrayString(const std::string& key, size_t index, std::string& out) const {
  return ReadElement(*this, key, index, [&](const Base& e) { return e.GetString(out); });
}
StatusCode Map::GetArrayU64(const std::string& key, size_t index, uint64_t& out) const {
  return ReadElement(*this, key, index, [&](const Base& e) { return e.GetU64(out); });
}
StatusCode Map::GetArrayS64(const std::string& key, size_t index, int64_t& out) const {
  return ReadElement(*this, key, index, [&](const Base& e) { return e.GetS64(out); });
}
StatusCode Map::GetArrayBool(const std::string& key, size_t index, bool& out) const {
  return ReadElement(*this, key, index, [&](const Base& e) { return e.GetBool(out); });
}
StatusCode Map::GetArrayDouble(const std::string& key, size_t index, double& out) const {
  return ReadElement(*this, key, index, [&](const Base& e) { return e.GetDouble(out); });
}
StatusCode Map::GetArrayU32(const std::string& key, size_t index, uint32_t& out) const {
  uint64_t wide = 0;
  return Narrowed(GetArrayU64(key, index, wide), wide, out);
}
StatusCode Map::GetArrayS16(const std::string& key, size_t index, int16_t& out) const {
  int64_t wide = 0;
  return Narrowed(GetArrayS64(key, index, wide), wide, out);
}
StatusCode Map::GetArrayU8(const std::string& key, size_t index, uint8_t& out) const {
  uint64_t wide = 0;
  return Narrowed(GetArrayU64(key, index, wide), wide, out);
}
StatusCode Map::GetArrayBytes(const std::string& key, size_t index, std::string& out) const {
  Buffer bytes;
  StatusCode status =
      ReadElement(*this, key, index, [&](const Base& e) { return e.GetBytes(bytes); });
  if (status != StatusCode::Success) return status;
  const char* data = reinterpret_cast<const char*>(bytes.GetData());
  out.assign(data, strnlen(data, bytes.GetSize()));
  return StatusCode::Success;
}

// ---------------------------------------------------------------- sub-documents

StatusCode Map::GetMap(const std::string& key, Map& out) const {
  const Ptr* value = Find(key);
  if (value == nullptr) return StatusCode::NotFound;
  Map* inner = AsMap(*value);
  if (inner == nullptr) return StatusCode::InvalidType;
  out.table_ = inner->table_;
  return StatusCode::Success;
}

StatusCode Map::GetOrAddMap(const std::string& key, Map& out) {
  const Ptr* value = Find(key);
  if (value == nullptr) {
    auto inner = std::make_shared<Map>();
    inner->table_ = out.Items();
    Table().Set(key, std::move(inner));
    return StatusCode::Success;
  }
  Map* inner = AsMap(*value);
  if (inner == nullptr) return Traced(StatusCode::InvalidType);
  out.table_ = inner->table_;
  return StatusCode::Success;
}

StatusCode Map::SetMap(const std::string& key, Map& map) {
  auto inner = std::make_shared<Map>();
  inner->table_ = map.Items();
  map.table_.reset();
  Table().Set(key, std::move(inner));
  return StatusCode::Success;
}

StatusCode Map::MoveMapIn(const std::string& key, Map& map) { return SetMap(key, map); }

StatusCode Map::SetSharedMap(const std::string& key, Map& map) {
  auto inner = std::make_shared<Map>();
  inner->table_ = map.Items();
  Table().Set(key, std::move(inner));
  return StatusCode::Success;
}

StatusCode Map::AppendMap(const std::string& key, Map& map) {
  Vector* list = nullptr;
  StatusCode status = GetOrAddVector(key, list);
  if (status != StatusCode::Success) return Traced(status);
  return list->PushMap(map);
}

StatusCode Map::AppendSharedMap(const std::string& key, Map& map) {
  Vector* list = nullptr;
  StatusCode status = GetOrAddVector(key, list);
  if (status != StatusCode::Success) return Traced(status);
  auto element = std::make_shared<Map>();
  element->table_ = map.Items();
  list->Push(std::move(element));
  return StatusCode::Success;
}

StatusCode Map::GetMapFromArray(const std::string& key, size_t index, Map& out) const {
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
  auto element = std::make_shared<Map>(std::move(map));
  element->Items();
  elements_.push_back(std::move(element));
  return StatusCode::Success;
}

}  // namespace Value

#include "KdsDocument.h"

#include "KDSUtilities.h"
#include "Log.h"

KdsSections::Entry* KdsSections::Find(std::string_view prefix, uint64_t hash) {
  for (Entry& entry : entries_) {
    if (entry.hash == hash && entry.prefix.size() == prefix.size() &&
        (entry.prefix.data() == prefix.data() || entry.prefix == prefix))
      return &entry;
  }
  return nullptr;
}

Value::Map* KdsSections::Section(std::string_view prefix, uint64_t hash, bool create) {
  if (prefix.empty()) return &root_;
  Entry* entry = Find(prefix, hash);
  if (entry != nullptr && (entry->present || !create)) return entry->present ? &entry->map : nullptr;
  const size_t dot = prefix.rfind('.');
  const std::string_view leaf = dot == std::string_view::npos ? prefix : prefix.substr(dot + 1);
  const std::string_view above = dot == std::string_view::npos ? std::string_view() : prefix.substr(0, dot);
  Value::Map* parent = Section(above, KdsPrefixHash(above), create);
  if (entry == nullptr) {
    entries_.push_back(Entry{prefix, hash, Value::Map(), false});
    entry = &entries_.back();
  }
  if (parent == nullptr) return nullptr;
  if (create) {
    if (parent->GetOrAddMap(leaf, entry->map) != StatusCode::Success) {
      Value::Map fresh;
      parent->SetMap(leaf, fresh);
      parent->GetMap(leaf, entry->map);
    }
    entry->present = true;
  } else {
    entry->present = parent->GetMap(leaf, entry->map) == StatusCode::Success;
  }
  return entry->present ? &entry->map : nullptr;
}

#define NV_KDS_SECTION_OR_RETURN()                     \
  std::string_view leaf;                               \
  Value::Map* section = sections_.Of(path, leaf, true); \
  if (section == nullptr) return;

void KdsDocumentWriter::Text(const KdsPath& path, std::string_view value) {
  NV_KDS_SECTION_OR_RETURN();
  section->SetString(leaf, value);
}

template <class T>
void KdsDocumentWriter::Put(const KdsPath& path, T value,
                            StatusCode (Value::Map::*set)(std::string_view, T)) {
  NV_KDS_SECTION_OR_RETURN();
  (section->*set)(leaf, value);
}

void KdsDocumentWriter::U32(const KdsPath& path, uint32_t value) {
  Put(path, value, &Value::Map::SetU32);
}
void KdsDocumentWriter::U64(const KdsPath& path, uint64_t value) {
  Put(path, value, &Value::Map::SetU64);
}
void KdsDocumentWriter::S64(const KdsPath& path, int64_t value) {
  Put(path, value, &Value::Map::SetS64);
}
void KdsDocumentWriter::Bool(const KdsPath& path, bool value) {
  Put(path, value, &Value::Map::SetBool);
}

void KdsDocumentWriter::Time(const KdsPath& path, uint64_t ticks) {
  NV_KDS_SECTION_OR_RETURN();
  if (!formatted_ || formattedTicks_ != ticks) {
    KDSUtilities::FormatTimestampFileTime(formattedText_, ticks);
    formatted_ = true;
    formattedTicks_ = ticks;
  }
  section->SetString(leaf, formattedText_);
}

void KdsDocumentWriter::Texts(const KdsPath& path, const TextList& values) {
  NV_KDS_SECTION_OR_RETURN();
  for (const std::string& value : values) {
    if (section->AppendString(leaf, value) != StatusCode::Success) break;
  }
}

void KdsDocumentWriter::TextsAlways(const KdsPath& path, bool present, const TextList& values) {
  if (present && !values.empty()) {
    Texts(path, values);
    return;
  }
  NV_KDS_SECTION_OR_RETURN();
  section->AddVector(leaf);
}

template <class T>
bool KdsDocumentReader::Get(const KdsPath& path, T& out,
                            StatusCode (Value::Map::*get)(std::string_view, T&) const) {
  std::string_view leaf;
  const Value::Map* section = sections_.Of(path, leaf, false);
  return section != nullptr && (section->*get)(leaf, out) == StatusCode::Success;
}

bool KdsDocumentReader::Text(const KdsPath& path, std::string& out) {
  return Get(path, out, &Value::Map::GetString);
}
bool KdsDocumentReader::U32(const KdsPath& path, uint32_t& out) {
  return Get(path, out, &Value::Map::GetU32);
}
bool KdsDocumentReader::U64(const KdsPath& path, uint64_t& out) {
  return Get(path, out, &Value::Map::GetU64);
}
bool KdsDocumentReader::S64(const KdsPath& path, int64_t& out) {
  return Get(path, out, &Value::Map::GetS64);
}
bool KdsDocumentReader::Bool(const KdsPath& path, bool& out) {
  return Get(path, out, &Value::Map::GetBool);
}

const Value::Map* KdsDocumentReader::Array(const KdsPath& path, std::string_view& leaf,
                                           size_t& count) {
  const Value::Map* section = sections_.Of(path, leaf, false);
  if (section == nullptr || section->GetVectorSize(leaf, count) != StatusCode::Success)
    return nullptr;
  return section;
}

bool KdsDocumentReader::Time(const KdsPath& path, uint64_t& out) {
  std::string text;
  if (!Text(path, text)) return false;
  int64_t ticks = 0;
  KDSUtilities::ParseTimestampFileTime(text, ticks);
  out = static_cast<uint64_t>(ticks);
  return true;
}

bool KdsDocumentReader::Texts(const KdsPath& path, TextList& out) {
  std::string_view leaf;
  size_t count = 0;
  const Value::Map* section = Array(path, leaf, count);
  if (section == nullptr) return false;
  out.clear();
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    if (section->GetArrayString(leaf, i, text) == StatusCode::Success)
      out.push_back(std::move(text));
  }
  return true;
}

StatusCode ParseKdsJson(const std::string& text, Value::Map& document) {
  const StatusCode status = document.ParseJson(text, true);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

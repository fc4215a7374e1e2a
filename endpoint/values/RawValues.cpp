#include "Buffer.h"
#include "Log.h"
#include "Value.h"

namespace Value {

namespace {

std::string Companion(std::string_view key) {
  std::string companion(key);
  companion.append("_raw_value");
  return companion;
}

}  // namespace

StatusCode Map::SetEncodedRaw(std::string_view key, std::string&& repaired, const Buffer& raw,
                              const char* encoding) {
  std::string companion = Companion(key);
  NV_LOG(LogInfo, "Setting escaped or santitized unicode string to key: %.*s",
         static_cast<int>(key.size()), key.data());
  SetStringValue(key, std::move(repaired), true);
  Map record;
  record.SetStringValue("encoding", encoding, true);
  record.Set("value", String::FromBytes(raw));
  return MoveMapIn(companion, record);
}

StatusCode Map::AppendEncodedRaw(std::string_view key, std::string&& repaired,
                                 const Buffer& raw) {
  std::string companion = Companion(key);
  NV_LOG(LogInfo, "Appending escaped or santitized unicode string to key: %.*s",
         static_cast<int>(key.size()), key.data());
  Vector* texts = nullptr;
  StatusCode status = GetOrAddVector(key, texts);
  if (status != StatusCode::Success) {
    NV_TRACE_RETURN(status);
    return status;
  }
  Vector* records = nullptr;
  status = GetOrAddVector(companion, records);
  if (status != StatusCode::Success) {
    NV_TRACE_RETURN(status);
    return status;
  }
  texts->PushString(std::move(repaired), true);
  Map record;
  record.SetU64("raw_value_for_index", texts->Size() - 1);
  record.SetStringValue("encoding", "UTF8", true);
  record.Set("value", String::FromBytes(raw));
  return records->PushMap(record);
}

StatusCode Map::SetStringVector(std::string_view key, const std::vector<std::string>& texts) {
  Vector* list = nullptr;
  if (GetVector(key, list) == StatusCode::Success) list->Clear();
  if (GetVector(Companion(key), list) == StatusCode::Success) list->Clear();
  for (const std::string& text : texts) {
    StatusCode status = AppendString(key, text);
    if (status != StatusCode::Success) {
      NV_TRACE_RETURN(status);
      return status;
    }
  }
  return StatusCode::Success;
}

StatusCode Map::GetStringVector(std::string_view key, std::vector<std::string>& out) const {
  Vector* list = nullptr;
  StatusCode status = GetVector(key, list);
  if (status != StatusCode::Success) return status;
  out.reserve(out.size() + list->Size());
  std::string text;
  for (const Ptr& element : list->Elements()) {
    status = element->GetString(text);
    if (status != StatusCode::Success) {
      NV_TRACE_RETURN(status);
      return status;
    }
    out.push_back(std::move(text));
  }
  return StatusCode::Success;
}

void Map::CollectStringSet(const char* key, std::set<std::string>& out) const {
  Vector* list = nullptr;
  if (GetVector(key, list) != StatusCode::Success) return;
  std::string text;
  for (const Ptr& element : list->Elements()) {
    StatusCode status = element->GetString(text);
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return;
    }
    out.insert(text);
  }
}

}  // namespace Value

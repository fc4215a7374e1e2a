#include <cwchar>

#include "Buffer.h"
#include "Log.h"
#include "StringLib.h"
#include "UnicodeString.h"
#include "Value.h"

namespace Value {

namespace {

const char* EncodingName(UnicodeString::Encoding encoding) {
  switch (encoding) {
    case UnicodeString::UTF8: return "UTF8";
    case UnicodeString::UTF16LE: return "UTF16LE";
    case UnicodeString::UTF16BE: return "UTF16BE";
    case UnicodeString::UTF32LE: return "UTF32LE";
    case UnicodeString::UTF32BE: return "UTF32BE";
    default: return "Unset";
  }
}

StatusCode Traced(StatusCode status) {
  if (status != StatusCode::Success) NV_TRACE_RETURN(status);
  return status;
}

}  // namespace

StatusCode Vector::GetUnicodeStringAt(size_t index, UnicodeString& out) const {
  std::string text;
  StatusCode status = GetStringAt(index, text);
  if (status != StatusCode::Success) return Traced(status);
  out = UnicodeString(text);
  return StatusCode::Success;
}

StatusCode Map::SetEncodedString(std::string_view key, const UnicodeString& text) {
  const void* data = nullptr;
  size_t length = 0;
  if (text.IsEmpty() || text.GetRawData(&data, &length) != StatusCode::Success || length == 0)
    return SetStringValue(key, std::string(), true);
  if (text.GetEncoding() == UnicodeString::UTF8) {
    std::string repaired;
    bool replaced = false;
    bool escape = false;
    const char* bytes = static_cast<const char*>(data);
    StatusCode status = StringLib::SanitizeUtf8ForJson(bytes, length, repaired, replaced, escape);
    if (status != StatusCode::Success) return Traced(status);
    if (!replaced) return SetStringValue(key, std::string(bytes, length), escape);
    Buffer raw;
    raw.Assign(bytes, length);
    return Traced(SetEncodedRaw(key, std::move(repaired), raw, "UTF8"));
  }
  size_t utf8Length = 0;
  const char* strict = text.GetUtf8(false, &utf8Length);
  if (strict != nullptr && utf8Length > 0)
    return SetStringValue(key, std::string(strict, utf8Length), true);
  Buffer raw;
  raw.Assign(data, length);
  const char* lenient = text.GetUtf8(true, &utf8Length);
  std::string repaired = lenient == nullptr ? std::string() : std::string(lenient, utf8Length);
  return Traced(SetEncodedRaw(key, std::move(repaired), raw, EncodingName(text.GetEncoding())));
}

StatusCode Map::SetWideString(std::string_view key, const wchar_t* text) {
  static_assert(sizeof(wchar_t) == 4, "wide text is taken as 32-bit units");
  UnicodeString unicode;
  size_t units = text == nullptr ? 0 : wcslen(text);
  StatusCode status = unicode.AssignRaw(UnicodeString::UTF32LE, text, units * sizeof(wchar_t));
  if (status != StatusCode::Success) return Traced(status);
  return Traced(SetEncodedString(key, unicode));
}

StatusCode Map::GetUnicodeString(std::string_view key, UnicodeString& out) const {
  const Ptr* value = Find(key);
  if (value == nullptr) return StatusCode::NotFound;
  std::string text;
  StatusCode status = (*value)->GetString(text);
  if (status != StatusCode::Success) return Traced(status);
  out = UnicodeString(text);
  return StatusCode::Success;
}

StatusCode Map::GetWideString(std::string_view key, std::wstring& out) const {
  UnicodeString text;
  StatusCode status = GetUnicodeString(key, text);
  if (status != StatusCode::Success) return status;
  const uint32_t* units = text.GetUtf32(false);
  out.clear();
  for (; units != nullptr && *units != 0; ++units) out.push_back(static_cast<wchar_t>(*units));
  return StatusCode::Success;
}

}  // namespace Value

#include "UnicodeString.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "Log.h"
#include "Memory.h"
#include "StringLib.h"

namespace {

const uint32_t kEmpty[1] = {0};

StatusCode UnicodeFail(StatusCode status) {
  NV_TRACE_RETURN(status);
  return status;
}

StatusCode DecodeOne(uint8_t encoding, const uint8_t** p, size_t* count, uint32_t* codePoint) {
  switch (encoding) {
    case UnicodeEncodingTags::UTF8: return unicode_decode_utf8(p, count, codePoint);
    case UnicodeEncodingTags::UTF16LE: return unicode_decode_utf16le(p, count, codePoint);
    case UnicodeEncodingTags::UTF16BE: return unicode_decode_utf16be(p, count, codePoint);
    case UnicodeEncodingTags::UTF32LE: return unicode_decode_utf32le(p, count, codePoint);
    case UnicodeEncodingTags::UTF32BE: return unicode_decode_utf32be(p, count, codePoint);
    default: return StatusCode::UnexpectedFailure;
  }
}

UnicodeEncoder EncoderFor(uint8_t encoding) {
  switch (encoding) {
    case UnicodeEncodingTags::UTF8: return unicode_encode_utf8;
    case UnicodeEncodingTags::UTF16LE: return unicode_encode_utf16le;
    case UnicodeEncodingTags::UTF16BE: return unicode_encode_utf16be;
    case UnicodeEncodingTags::UTF32LE: return unicode_encode_utf32le;
    case UnicodeEncodingTags::UTF32BE: return unicode_encode_utf32be;
    default: return nullptr;
  }
}

// Decodes the whole source, up to its first code point 0, into the target encoding.
StatusCode ConvertBytes(uint8_t from, const uint8_t* data, size_t length, uint8_t to,
                        bool lenient, std::string& out, bool& hadErrors) {
  const UnicodeEncoder encode = EncoderFor(to);
  if (encode == nullptr || from < UnicodeEncodingTags::UTF8 || from > UnicodeEncodingTags::UTF32BE)
    return UnicodeFail(StatusCode::UnexpectedFailure);
  const size_t unit = UnicodeString::CodeUnitSize(from);
  const size_t targetUnit = UnicodeString::CodeUnitSize(to);
  uint8_t* buffer = nullptr;
  size_t used = 0;
  size_t capacity = 0;
  auto failed = [&](StatusCode status) {
    Memory::Free(buffer);
    return UnicodeFail(status);
  };
  const uint8_t* p = data;
  size_t left = length;
  while (left > 0) {
    uint32_t codePoint = 0;
    if (lenient) {
      int error = 0;
      unicode_decode_or_replace(from, &p, &left, &codePoint, &error);
      hadErrors = hadErrors || error != 0;
    } else if (left < unit || DecodeOne(from, &p, &left, &codePoint) != StatusCode::Success) {
      return failed(StatusCode::ConversionFailure);
    }
    if (codePoint == 0) break;
    if (lenient) {
      int error = 0;
      const StatusCode status =
          unicode_encode_or_replace(encode, &buffer, &used, &capacity, codePoint, &error, true);
      if (status != StatusCode::Success) return failed(status);
      hadErrors = hadErrors || error != 0;
    } else if (encode(&buffer, &used, &capacity, codePoint, true) != StatusCode::Success) {
      return failed(StatusCode::ConversionFailure);
    }
  }
  const StatusCode status = encode(&buffer, &used, &capacity, 0, true);
  if (status != StatusCode::Success) return failed(status);
  if (used < targetUnit) return failed(StatusCode::UnexpectedFailure);
  for (size_t i = used - targetUnit; i < used; ++i) {
    if (buffer[i] != 0) return failed(StatusCode::UnexpectedFailure);
  }
  out.assign(reinterpret_cast<const char*>(buffer), used - targetUnit);
  Memory::Free(buffer);
  return StatusCode::Success;
}

uint32_t LowerAscii(uint32_t c) { return c < 0x80 ? static_cast<uint32_t>(tolower(static_cast<int>(c))) : c; }

// The index of the first case-insensitive occurrence of needle in text, both UTF-32 units.
int64_t FindUnits(const uint32_t* text, size_t textLength, const uint32_t* needle,
                  size_t needleLength) {
  if (needleLength > textLength) return -1;
  for (size_t i = 0; i + needleLength <= textLength; ++i) {
    size_t j = 0;
    while (j < needleLength && LowerAscii(text[i + j]) == LowerAscii(needle[j])) ++j;
    if (j == needleLength) return static_cast<int64_t>(i);
  }
  return -1;
}

size_t Utf32Length(const uint32_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

int Sign(int value) { return (value > 0) - (value < 0); }

}  // namespace

UnicodeString::UnicodeString() = default;

UnicodeString::UnicodeString(const char* utf8) {
  if (utf8 != nullptr) SetStore(UTF8, utf8, strlen(utf8));
}

UnicodeString::UnicodeString(const std::string& bytes) {
  SetStore(UTF8, bytes.c_str(), strlen(bytes.c_str()));
}

UnicodeString::UnicodeString(const UnicodeString& other) { Assign(other); }

UnicodeString::~UnicodeString() = default;

UnicodeString& UnicodeString::operator=(const UnicodeString& other) {
  if (this != &other) Assign(other);
  return *this;
}

void UnicodeString::Assign(const UnicodeString& other) {
  if (this == &other) return;
  encoding_ = other.encoding_;
  store_ = other.store_;
  {
    ScopedLock hold(cacheLock_);
    utf8_ = Cache();
    utf32_ = Cache();
  }
  positionValid_ = other.positionValid_;
  positionOffset_ = other.positionOffset_;
  positionIndex_ = other.positionIndex_;
}

StatusCode UnicodeString::AssignRaw(uint8_t encoding, const void* data, size_t byteLength) {
  if (encoding < UTF8 || encoding > UTF32BE || (data == nullptr && byteLength != 0))
    return UnicodeFail(StatusCode::InvalidParameter);
  SetStore(encoding, data != nullptr ? data : "", byteLength);
  Changed();
  return StatusCode::Success;
}

void UnicodeString::SetStore(uint8_t encoding, const void* data, size_t byteLength) {
  encoding_ = static_cast<Encoding>(encoding);
  store_.assign(static_cast<const char*>(data), byteLength);
  store_.append(4, '\0');
}

void UnicodeString::Changed() {
  positionValid_ = false;
  positionOffset_ = 0;
  positionIndex_ = 0;
  ScopedLock hold(cacheLock_);
  utf8_ = Cache();
  utf32_ = Cache();
}

void UnicodeString::Clear() {
  encoding_ = Unset;
  store_.clear();
  Changed();
}

StatusCode UnicodeString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const StatusCode status = VFormat(format, args);
  va_end(args);
  return status;
}

StatusCode UnicodeString::VFormat(const char* format, va_list args) {
  if (format == nullptr) return UnicodeFail(StatusCode::InvalidParameter);
  char* text = StringLib::VFormatNew(format, args);
  if (text == nullptr) return UnicodeFail(StatusCode::ImproperFormatString);
  SetStore(UTF8, text, strlen(text));
  Changed();
  free(text);
  return StatusCode::Success;
}

size_t UnicodeString::CodeUnitSize(uint8_t encoding) {
  switch (encoding) {
    case Unset:
    case UTF8: return 1;
    case UTF16LE:
    case UTF16BE: return 2;
    case UTF32LE:
    case UTF32BE: return 4;
    default:
      NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
      return 1;
  }
}

bool UnicodeString::IsEmpty() const {
  if (!HasValidTag()) {
    NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
    return true;
  }
  return encoding_ == Unset || StoreBytes() == 0;
}

size_t UnicodeString::GetLength() const {
  if (!HasValidTag()) {
    NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
    return 0;
  }
  return StoreBytes() / CodeUnitSize(encoding_);
}

size_t UnicodeString::GetByteLength() const {
  if (!HasValidTag()) {
    NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
    return 0;
  }
  return StoreBytes();
}

StatusCode UnicodeString::GetRawData(const void** data, size_t* byteLength) const {
  if (!HasValidTag() || data == nullptr || byteLength == nullptr)
    return UnicodeFail(StatusCode::UnexpectedFailure);
  *data = encoding_ == Unset ? static_cast<const void*>(kEmpty) : store_.data();
  *byteLength = StoreBytes();
  return StatusCode::Success;
}

const char* UnicodeString::View8(uint8_t target, bool lenient, size_t* byteLength) const {
  const char* empty = reinterpret_cast<const char*>(kEmpty);
  if (byteLength != nullptr) *byteLength = 0;
  ScopedLock hold(cacheLock_);
  if (encoding_ == target) {
    if (byteLength != nullptr) *byteLength = StoreBytes();
    return store_.data();
  }
  if (encoding_ == Unset || !HasValidTag()) return empty;
  Cache& cache = target == UTF8 ? utf8_ : utf32_;
  // A view, once made, is never rewritten while the text stays the same: readers on other
  // threads may hold it.
  if (cache.state == View::Clean || (cache.state == View::Repaired && lenient)) {
    if (byteLength != nullptr) *byteLength = cache.bytes.size() - 4;
    return cache.bytes.data();
  }
  if (cache.state == View::Repaired) return empty;
  std::string converted;
  bool hadErrors = false;
  const StatusCode status = ConvertBytes(encoding_, reinterpret_cast<const uint8_t*>(store_.data()),
                                         StoreBytes(), target, lenient, converted, hadErrors);
  if (status != StatusCode::Success) {
    NV_TRACE_RETURN(status);
    return empty;
  }
  if (hadErrors) NV_LOG(LogWarning, "Conversion had errors!");
  cache.bytes = std::move(converted);
  cache.bytes.append(4, '\0');
  cache.state = hadErrors ? View::Repaired : View::Clean;
  if (byteLength != nullptr) *byteLength = cache.bytes.size() - 4;
  return cache.bytes.data();
}

const char* UnicodeString::GetUtf8(bool lenient, size_t* byteLength) const {
  return View8(UTF8, lenient, byteLength);
}

const uint32_t* UnicodeString::GetUtf32(bool lenient) const {
  return reinterpret_cast<const uint32_t*>(View8(UTF32LE, lenient, nullptr));
}

StatusCode UnicodeString::ConvertEncoding(uint8_t target, bool lenient, int* hadErrors) {
  ScopedLock hold(cacheLock_);
  if (target == encoding_) return StatusCode::Success;
  if (target < UTF8 || target > UTF32BE) {
    NV_LOG(LogError, "dest encoding %u", static_cast<unsigned>(target));
    return UnicodeFail(StatusCode::UnexpectedFailure);
  }
  if (!HasValidTag()) return UnicodeFail(StatusCode::UnexpectedFailure);
  if (encoding_ == Unset || StoreBytes() == 0) {
    SetStore(target, "", 0);
    Changed();
    return StatusCode::Success;
  }
  std::string converted;
  bool errors = false;
  const StatusCode status = ConvertBytes(encoding_, reinterpret_cast<const uint8_t*>(store_.data()),
                                         StoreBytes(), target, lenient, converted, errors);
  if (status != StatusCode::Success) return UnicodeFail(status);
  SetStore(target, converted.data(), converted.size());
  Changed();
  if (errors) {
    NV_LOG(LogWarning, "Conversion had errors!");
    if (hadErrors != nullptr) *hadErrors = 1;
  }
  return StatusCode::Success;
}

StatusCode UnicodeString::ConvertTo(uint8_t target) { return ConvertEncoding(target, false); }

StatusCode UnicodeString::AsEncoding(uint8_t target, UnicodeString& scratch,
                                     const UnicodeString** result) const {
  if (result == nullptr) return UnicodeFail(StatusCode::InvalidParameter);
  if (encoding_ == target) {
    *result = this;
    return StatusCode::Success;
  }
  scratch.Assign(*this);
  const StatusCode status = scratch.ConvertEncoding(target, false);
  if (status != StatusCode::Success) return UnicodeFail(status);
  *result = &scratch;
  return StatusCode::Success;
}

int UnicodeString::Compare(const UnicodeString& a, const UnicodeString& b, CompareMode mode) {
  if (a.GetLength() == 0 && b.GetLength() == 0) return 0;
  if (a.encoding_ == Unset) {
    NV_TRACE_RETURN(StatusCode::InvalidState);
    return -1;
  }
  UnicodeString scratch;
  const UnicodeString* other = nullptr;
  if (b.AsEncoding(a.encoding_, scratch, &other) != StatusCode::Success) return -1;
  const size_t la = a.StoreBytes();
  const size_t lb = other->StoreBytes();
  if (la != lb) return la < lb ? -1 : 1;
  if (mode == Exact) return la == 0 ? 0 : Sign(memcmp(a.store_.data(), other->store_.data(), la));
  if (a.encoding_ == UTF8) return Sign(strcasecmp(a.store_.data(), other->store_.data()));
  // Every other encoding compares through its UTF-32 form, so that equal texts are equal in
  // whatever encoding they arrive.
  const uint32_t* ua = a.GetUtf32(false);
  const uint32_t* ub = other->GetUtf32(false);
  if (ua[0] == 0 || ub[0] == 0) {
    NV_TRACE_RETURN(StatusCode::ConversionFailure);
    return -1;
  }
  return Sign(wcscasecmp(reinterpret_cast<const wchar_t*>(ua), reinterpret_cast<const wchar_t*>(ub)));
}

bool UnicodeString::EqualsIgnoreCase(const UnicodeString& other) const {
  return Compare(*this, other, IgnoreCase) == 0;
}

int64_t UnicodeString::CharacterIndexOf(size_t offset) const {
  const auto* base = reinterpret_cast<const uint8_t*>(store_.data());
  const uint8_t* p = base;
  size_t left = StoreBytes();
  int64_t index = 0;
  while (static_cast<size_t>(p - base) < offset && left > 0) {
    uint32_t codePoint = 0;
    int error = 0;
    unicode_decode_or_replace(encoding_, &p, &left, &codePoint, &error);
    if (error != 0) NV_LOG(LogWarning, "Error encountered in Unicode string");
    ++index;
  }
  return index;
}

int64_t UnicodeString::FindIgnoreCase(const UnicodeString& needle) const {
  if (needle.GetLength() == 0) return 0;
  if (encoding_ == Unset) {
    NV_TRACE_RETURN(StatusCode::NotFound);
    return -1;
  }
  UnicodeString scratch;
  const UnicodeString* converted = nullptr;
  if (needle.AsEncoding(encoding_, scratch, &converted) != StatusCode::Success) return -1;
  if (encoding_ == UTF8) {
    const char* hit = strcasestr(store_.data(), converted->store_.data());
    if (hit == nullptr) return -1;
    return CharacterIndexOf(static_cast<size_t>(hit - store_.data()));
  }
  if (encoding_ == UTF32LE) {
    const int64_t unit = FindUnits(reinterpret_cast<const uint32_t*>(store_.data()), GetLength(),
                                   reinterpret_cast<const uint32_t*>(converted->store_.data()),
                                   converted->GetLength());
    return unit < 0 ? -1 : CharacterIndexOf(static_cast<size_t>(unit) * 4);
  }
  // The lenient UTF-32 view has one unit per character, a unit that does not decode included.
  const uint32_t* text = GetUtf32(true);
  const uint32_t* wanted = converted->GetUtf32(true);
  return FindUnits(text, Utf32Length(text), wanted, Utf32Length(wanted));
}

StatusCode UnicodeString::Locate(size_t index, IndexMode mode, size_t* offset, uint32_t* value,
                                 bool* flag) {
  if (!HasValidTag() || encoding_ == Unset) return UnicodeFail(StatusCode::UnexpectedFailure);
  const size_t unit = CodeUnitSize(encoding_);
  const size_t total = StoreBytes();
  const size_t length = total / unit;
  if (index > length) return UnicodeFail(StatusCode::OutOfRange);
  const auto* base = reinterpret_cast<const uint8_t*>(store_.data());
  uint32_t found = 0;
  bool invalid = false;
  if (mode == CodeUnit) {
    const uint8_t* p = base + index * unit;
    switch (encoding_) {
      case UTF8: found = p[0]; break;
      case UTF16LE: found = unicode_load_unit_le(p); break;
      case UTF16BE: found = unicode_load_unit_be(p); break;
      case UTF32LE: found = static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24; break;
      default: found = static_cast<uint32_t>(p[3] | p[2] << 8 | p[1] << 16) | static_cast<uint32_t>(p[0]) << 24; break;
    }
    *offset = index * unit;
    invalid = index == length;
  } else {
    size_t at = 0;
    size_t reached = 0;
    if (positionValid_ && index >= positionIndex_) {
      at = positionOffset_;
      reached = positionIndex_;
    } else if (positionValid_) {
      NV_LOG(LogWarning, "Non-linear value access (performance risk)");
    }
    while (reached < index) {
      const size_t left = total - at;
      if (left == 0) return UnicodeFail(StatusCode::OutOfRange);
      if (left < unit) {
        NV_LOG(LogWarning, "Error encountered in Unicode string");
        at = total;
      } else {
        const uint8_t* p = base + at;
        size_t count = left;
        uint32_t codePoint = 0;
        if (DecodeOne(encoding_, &p, &count, &codePoint) == StatusCode::Success) {
          at = total - count;
        } else {
          NV_LOG(LogWarning, "Error encountered in Unicode string");
          at += unit;
        }
      }
      ++reached;
    }
    positionValid_ = true;
    positionOffset_ = at;
    positionIndex_ = reached;
    *offset = at;
    const uint8_t* p = base + at;
    size_t count = total - at;
    if (count == 0) {
      invalid = true;
    } else {
      int error = 0;
      unicode_decode_or_replace(encoding_, &p, &count, &found, &error);
      invalid = error != 0;
      if (invalid) NV_LOG(LogDebug, "Error encountered in Unicode string");
    }
  }
  if (value != nullptr) *value = found;
  if (flag != nullptr) *flag = invalid;
  return StatusCode::Success;
}

StatusCode UnicodeString::GetValueAt(size_t index, IndexMode mode, uint32_t* value,
                                     const uint8_t** position, bool* flag) {
  if (position != nullptr && *position != nullptr) return UnicodeFail(StatusCode::InvalidParameter);
  size_t offset = 0;
  const StatusCode status = Locate(index, mode, &offset, value, flag);
  if (status != StatusCode::Success) return UnicodeFail(status);
  if (position != nullptr) *position = reinterpret_cast<const uint8_t*>(store_.data()) + offset;
  return StatusCode::Success;
}

StatusCode UnicodeString::Insert(size_t index, const UnicodeString& other, IndexMode mode) {
  const bool wasUnset = encoding_ == Unset;
  if (wasUnset) {
    if (other.encoding_ == Unset) return StatusCode::Success;
    Clear();
    SetStore(other.encoding_, "", 0);
  }
  auto failed = [&](StatusCode status) {
    if (wasUnset) Clear();
    return UnicodeFail(status);
  };
  if (!HasValidTag()) return failed(StatusCode::UnexpectedFailure);
  UnicodeString scratch;
  const UnicodeString* converted = nullptr;
  StatusCode status = other.AsEncoding(encoding_, scratch, &converted);
  if (status != StatusCode::Success) return failed(status);
  // The other text may be this one.
  const std::string units(converted->store_.data(), converted->StoreBytes());
  if (index == 0 && units.empty()) return StatusCode::Success;
  size_t offset = 0;
  status = Locate(index, mode, &offset, nullptr, nullptr);
  if (status != StatusCode::Success) return failed(status);
  store_.insert(offset, units);
  Changed();
  return StatusCode::Success;
}

StatusCode UnicodeString::Append(const UnicodeString& other) {
  const size_t length = encoding_ == Unset ? 0 : GetLength();
  return Insert(length, other, CodeUnit);
}

void UnicodeString::Replace(size_t start, size_t count, const UnicodeString& other) {
  if (encoding_ == Unset) {
    NV_TRACE_RETURN(StatusCode::OutOfRange);
    return;
  }
  UnicodeString scratch;
  const UnicodeString* converted = nullptr;
  if (other.AsEncoding(encoding_, scratch, &converted) != StatusCode::Success) return;
  const UnicodeString replacement(*converted);
  size_t from = 0;
  size_t to = 0;
  if (count > SIZE_MAX - start || Locate(start, Character, &from, nullptr, nullptr) != 0 ||
      Locate(start + count, Character, &to, nullptr, nullptr) != 0) {
    NV_TRACE_RETURN(StatusCode::OutOfRange);
    return;
  }
  if (to < from) {
    NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
    return;
  }
  store_.erase(from, to - from);
  Changed();
  const StatusCode status = Insert(start, replacement, Character);
  if (status != StatusCode::Success) NV_TRACE_RETURN(status);
}

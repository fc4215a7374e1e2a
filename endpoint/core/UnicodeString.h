#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Mutex.h"
#include "StatusCode.h"
#include "Unicode.h"

// A text that knows its encoding (UTF-8, or UTF-16 or UTF-32 of either byte order), converts in
// place and hands out UTF-8 and UTF-32 views of itself.
//
// Views are cached per text and, once made, stay put until the text changes, so several
// threads may read one unchanging text through GetUtf8 and GetUtf32. Changing a text or using a
// positional operation must not overlap with any other use of the same object.
class UnicodeString : public UnicodeEncodingTags {
 public:
  enum CompareMode : uint8_t { IgnoreCase = 1, Exact = 2 };
  enum IndexMode : uint8_t { Character = 0, CodeUnit = 1 };

  UnicodeString();
  UnicodeString(const char* utf8);  // NOLINT(google-explicit-constructor): texts are passed as literals.
  // The bytes up to the first zero byte, as UTF-8.
  explicit UnicodeString(const std::string& bytes);
  UnicodeString(const UnicodeString& other);
  ~UnicodeString();

  UnicodeString& operator=(const UnicodeString& other);
  void Assign(const UnicodeString& other);
  // Takes code units of an encoding as they are, unchecked; GetUtf8 and the conversions deal
  // with what does not decode.
  StatusCode AssignRaw(uint8_t encoding, const void* data, size_t byteLength);
  void Clear();

  StatusCode Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  StatusCode VFormat(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  static size_t CodeUnitSize(uint8_t encoding);

  Encoding GetEncoding() const { return encoding_; }
  bool IsEmpty() const;
  size_t GetLength() const;
  size_t GetByteLength() const;
  StatusCode GetRawData(const void** data, size_t* byteLength) const;

  // Zero-terminated views. Strict views of a text that does not decode are empty; lenient
  // ones carry U+FFFD in place of what does not decode.
  const char* GetUtf8(bool lenient, size_t* byteLength = nullptr) const;
  const uint32_t* GetUtf32(bool lenient) const;

  StatusCode ConvertEncoding(uint8_t target, bool lenient, int* hadErrors = nullptr);
  StatusCode ConvertTo(uint8_t target);
  // The text itself when it has the encoding, else scratch made a strict conversion of it.
  StatusCode AsEncoding(uint8_t target, UnicodeString& scratch,
                        const UnicodeString** result) const;

  // -1, 0 or 1.
  static int Compare(const UnicodeString& a, const UnicodeString& b, CompareMode mode);
  bool EqualsIgnoreCase(const UnicodeString& other) const;
  // The character index of the first case-insensitive occurrence, or -1.
  int64_t FindIgnoreCase(const UnicodeString& needle) const;

  // *position must be null on entry; it receives the address of the unit at the index. flag is
  // true at the end of the text (and, in Character mode, for a unit that does not decode).
  StatusCode GetValueAt(size_t index, IndexMode mode, uint32_t* value, const uint8_t** position,
                        bool* flag);
  StatusCode Insert(size_t index, const UnicodeString& other, IndexMode mode);
  StatusCode Append(const UnicodeString& other);
  // Replaces count characters from start; failures are traced.
  void Replace(size_t start, size_t count, const UnicodeString& other);

  bool operator<(const UnicodeString& other) const { return Compare(*this, other, Exact) < 0; }
  bool operator==(const UnicodeString& other) const { return Compare(*this, other, Exact) == 0; }

 private:
  enum class View : uint8_t { None, Clean, Repaired };
  struct Cache {
    View state = View::None;
    std::string bytes;
  };

  bool HasValidTag() const { return encoding_ <= UTF32BE; }
  size_t StoreBytes() const { return store_.size() < 4 ? 0 : store_.size() - 4; }
  void SetStore(uint8_t encoding, const void* data, size_t byteLength);
  void Changed();
  const char* View8(uint8_t target, bool lenient, size_t* byteLength) const;
  StatusCode Locate(size_t index, IndexMode mode, size_t* offset, uint32_t* value, bool* flag);
  int64_t CharacterIndexOf(size_t offset) const;

  Encoding encoding_ = Unset;
  // The code units, followed by four zero bytes so that any width reads a zero terminator.
  std::string store_;

  // Recursive: a conversion clears the views under the same hold.
  mutable Mutex cacheLock_;
  mutable Cache utf8_;
  mutable Cache utf32_;

  bool positionValid_ = false;
  size_t positionOffset_ = 0;
  size_t positionIndex_ = 0;
};
